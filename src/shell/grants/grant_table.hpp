// The window grants: which shell component operations ("plugin:<component>|<operation>") a window may call,
// and the scopes that limit them. Fixed data of the build; every grant is for the window `main` and for the
// pages the shell serves itself (local origin). There are no denials. Read-only; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::shell::grants {

enum class Origin { Local, Remote };

struct Grant {
  std::span<const std::string_view> windows;  // glob patterns of window labels
  Origin origin = Origin::Local;
  std::optional<int> scope;  // number in the scope table
};

// Entries are JSON texts whose meaning belongs to the component.
struct Scope {
  std::vector<std::string_view> allow;
  std::vector<std::string_view> deny;
};

struct GrantEntry {
  std::string_view identifier;  // "plugin:store|get"
  std::vector<Grant> grants;
};

// Sorted by identifier.
[[nodiscard]] std::span<const GrantEntry> grant_table();

// The grants of one operation, or nullptr when it has none.
[[nodiscard]] const GrantEntry* find_grants(std::string_view identifier);

// Scopes by number (1 to 5) and by component ("fs"); nullopt when there is none.
[[nodiscard]] std::optional<Scope> scope_by_number(int number);
[[nodiscard]] std::optional<Scope> scope_by_component(std::string_view component);

// Glob match of a window label: "*" any run of characters, "?" one character, everything else itself.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// The grants of `identifier` that apply to a caller in window `window` with page origin `origin`; empty
// means refused.
[[nodiscard]] std::vector<const Grant*> matching_grants(std::string_view identifier, std::string_view window,
                                                        Origin origin);

}  // namespace tessora::shell::grants
