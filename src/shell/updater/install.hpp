// Installing a verified update package for a user-level installation (no root): the package is the new
// program file itself, and it replaces the running program's file in place. The running process keeps its
// old file open; the restart executes the new file by its path.
//
// A program in a folder the user cannot write (a system-wide package) is not updated here: the install
// fails with a clear text and changes nothing.
//
// Plain functions, safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/updater/minisign.hpp"

namespace tessora::shell::updater {

// The file of the running program: the target of /proc/self/exe without the " (deleted)" mark the link
// gets once the file was replaced (so a restart after an install runs the new file, not the old one).
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_program_path();

// Whether an install could replace `program`: its folder is writable and searchable by this user. Fails with
// "cannot write the program folder <dir>: <reason> (an installation for all users is updated by its package
// manager)". Changes nothing.
[[nodiscard]] std::expected<void, std::string> can_replace_program(const std::filesystem::path& program);

// Copies `package` into a new file beside `program`, verifies the copy against `key` and `signature`, gives
// it the old program's permission bits (owner read and execute at least) and renames it over `program`.
// On any failure `program` is left as it was and the copy is removed. Failures:
//   "cannot write the program folder <dir>: <reason>" (add: the package manager updates such installs)
//   "update package refused: <verification failure>"
//   "cannot install the update: <reason>"
[[nodiscard]] std::expected<void, std::string> install_program(const std::filesystem::path& package,
                                                               const std::filesystem::path& program,
                                                               const PublicKey& key,
                                                               const Signature& signature);

// Replaces the process image with `program` (argv[0] = its path, then `args`; the environment stays).
// Returns only when that failed, with the reason. Call it only after the normal exit steps have run.
[[nodiscard]] std::string exec_program(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

}  // namespace tessora::shell::updater
