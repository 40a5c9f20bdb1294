// The check the bridge makes before it runs a shell operation ("shell.<group>.<op>") for the interface.
//
// The bridge offers only the operations the interface calls. Each is named after the granted component
// operation it stands for; one that stands for none is the shell's own (secret sealing, the engine's RPC
// secret). A call is let through when its operation is offered and, for a component operation, one grant
// matches the calling window and origin; the shell's own operations are for the window `main`'s own pages.
// Every other name of the form "shell.*" is refused, granted or not, so a page made to run foreign script
// reaches no operation the interface never needed. Program commands (no "shell." prefix) need no grant.
//
// Pure functions over fixed data; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/grants/grant_table.hpp"

namespace tessora::shell::grants {

struct BridgeOperation {
  std::string_view name;        // "shell.fs.readDir"
  std::string_view identifier;  // "plugin:fs|read_dir"; empty for the shell's own operations
};

// The operations the bridge offers, sorted by name.
[[nodiscard]] std::span<const BridgeOperation> bridge_operations();

// The offered operation of this name, or nullopt.
[[nodiscard]] std::optional<BridgeOperation> find_bridge_operation(std::string_view name);

struct Caller {
  std::string_view window = "main";
  Origin origin = Origin::Local;
};

// The permission error text for `operation`.
[[nodiscard]] std::string permission_error(std::string_view operation);

// Lets `operation` through or answers the permission error.
[[nodiscard]] std::expected<void, std::string> check_permission(std::string_view operation,
                                                                Caller caller = {});

}  // namespace tessora::shell::grants
