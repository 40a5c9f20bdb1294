// Where the download engine keeps its sessions: one file per organisation (space) in the application data
// directory, and the helper that makes sure an application directory exists.
//
// Owns the file names and their creation; never reads or writes a session's content (that is the engine's).
// Log target "sync_lib::utils".
//
// Thread safety: no state; concurrent calls for the same file leave one file, never a truncated one.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/app_handle.hpp"
#include "support/json.hpp"

namespace tessora::aria2 {

// Turns the shell's directory look-up into a directory that exists. `label` names it in messages ("app
// data"). On a failed look-up: ERROR "Could not determine app <label> directory: <error>", error "Could not
// get app <label> directory". A missing directory is created with its parents (INFO "Created <label>
// directory: ..." or ERROR "Failed to create <label> directory: <error>" and error "Failed to create <label>
// directory"). The directory and what it holds are then made owner-only (support/private_files.hpp; a failure
// is a WARN only). Then INFO "<label> directory: <path>" and the path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_app_dir(
    const std::expected<std::filesystem::path, std::string>& lookup, std::string_view label);

// True for an organisation id that may name a file: at most 64 of 0-9, A-Z, a-z, '_' and '-' (empty allowed).
[[nodiscard]] bool is_valid_org_id(std::string_view org_id);

// The session file "aria2-<org_id>.session" in the data directory, created empty (mode 0600) when missing.
// An existing file is never truncated or rewritten. Fails, before touching the file system, with
// kInvalidOrgIdMessage for an id that is_valid_org_id refuses; with the texts of ensure_app_dir; or with
// "Failed to create aria2.session file: <error>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> aria2_session_path(
    const support::AppHandle& app, std::string_view org_id);

// The organisation whose session the engine starts with: the text field "orgId" of the key "requestToken" in
// the first of `stores` that has one (the parsed store files in the order to try: "store-oversea.json", then
// "store.json"; nullptr for a file that is absent). "0" when none has it, or, with a WARN line, when the id
// found cannot name a session file, so a damaged store never keeps the program from starting.
[[nodiscard]] std::string startup_org_id(std::span<const json::Value* const> stores);

inline constexpr std::string_view kInvalidOrgIdMessage =
    "Invalid orgId: expected at most 64 characters of 0-9, A-Z, a-z, _ or -";

}  // namespace tessora::aria2
