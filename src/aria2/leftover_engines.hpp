// Download engines left behind by an earlier run of the program on the same data folder: after a crash or a
// SIGKILL the engine ends only when it notices its owner has gone (aria2c polls), and after a quick restart
// it may still be finishing its shutdown, holding the JSON-RPC port. A start deals with them before it
// starts its own engine.
//
// A leftover engine is a process of this user (same effective uid) other than this one whose command line
// holds exactly "--conf-path=" + the given configuration file: that file lives in the program's data folder,
// so only engines of this program and this data folder match. Nothing is looked up by process name, and
// every signal goes through a pidfd, so a process that reused the pid is never signalled.
//
// Log target "sync_lib::aria2_client".
//
// Thread safety: may be called from any thread; blocks for at most about wait + 2 * grace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessora::aria2 {

struct LeftoverLimits {
  // For the leftovers to end by themselves; then SIGTERM, the engine's other graceful end.
  std::chrono::milliseconds wait{1000};
  std::chrono::milliseconds grace{2000};  // after SIGTERM, and again after SIGKILL
};

// The pids of the leftover engines for `conf_path` now.
[[nodiscard]] std::vector<pid_t> find_leftover_engines(const std::filesystem::path& conf_path);

// The arguments of a process, each ended by NUL, read from its open "/proc/<pid>/cmdline". Empty when the
// file cannot be read, as when the process ended after the open (ESRCH): a process that ends during the
// look-up is never a leftover, and the look-up goes on.
[[nodiscard]] std::string read_command_line(int cmdline_fd);

// Waits for the leftover engines to end, then ends those still running (SIGTERM; SIGKILL after the grace).
// Logs INFO when it finds one and WARN when it has to end one. Returns how many were found; those it could
// not end are logged and left.
std::size_t end_leftover_engines(const std::filesystem::path& conf_path, LeftoverLimits limits = {});

}  // namespace tessora::aria2
