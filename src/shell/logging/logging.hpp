// The process's log outputs, installed behind the log facade (support/log.hpp) by `init_logging`:
// - the log file: "tessora-sync.log.YYYY-MM-DD" (UTC date) in the log directory, appended to, a new file at
//   the first record after each UTC midnight, old files kept; written by one background thread from a queue
//   of `queue_lines` lines that drops new lines when full, so a logging thread never waits for the file;
// - the console: the same lines on standard output, always with colour escapes (the file never has them).
// Each output has its own filter built from the directives (shell/logging/filter.hpp) plus a target-less
// directive at `default_level` in place of any target-less one, so every target passes DEBUG by default and
// TRACE only where a targeted directive asks for it. Records of components that log through GLib are
// bridged in with their log domain as target.
//
// The first record is INFO "Logging initialized. Log files located at: " + the directory in debug form
// (target `sync_lib::log`). Releasing the guard (the hosts do at the end of their run) waits up to
// `kReleaseWaitLimit` for the queued lines to reach the file, so the exit's own lines are not lost; a process
// that ends without releasing it loses what is still queued, without touching freed memory.
//
// One installation at a time per process; `init_logging` runs on the set-up thread, logging itself is safe
// from any thread.
#pragma once

#include "support/clock.hpp"
#include "support/log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::shell::logging {

// Environment variable holding the filter directives, read when `LoggingOptions::directives` is empty.
inline constexpr std::string_view kFilterEnvVar = "TESSORA_LOG";
inline constexpr std::size_t kDefaultQueueLines = 128000;
// How long releasing the guard waits at most for the writer to finish the queued lines.
inline constexpr std::chrono::milliseconds kReleaseWaitLimit{5000};

struct LoggingOptions {
  std::filesystem::path log_dir;
  // Filter directives, such as "sync_lib::upload=warn"; nullopt reads kFilterEnvVar (unset: none).
  std::optional<std::string> directives;
  // Level of the target-less directive every filter gets.
  log::Level default_level = log::Level::Debug;
  bool console = true;
  // Where the console output goes. REQUIRES: stays open while the guard lives.
  std::FILE* console_stream = stdout;
  // Lines that may wait for the writer thread; a line beyond them is dropped. Must be positive.
  std::size_t queue_lines = kDefaultQueueLines;
  // Stamps the records and picks the day's file; nullptr is the system clock. REQUIRES: outlives the guard.
  support::Clock* clock = nullptr;
};

// Keeps the outputs installed. Destroying it restores the facade's standard-error sink, then waits (at most
// kReleaseWaitLimit) until the writer thread has written the lines queued before. Move-only.
class LoggingGuard {
 public:
  LoggingGuard(LoggingGuard&& other) noexcept;
  LoggingGuard& operator=(LoggingGuard&& other) noexcept;
  ~LoggingGuard();

  // REQUIRES: not moved from.
  [[nodiscard]] const std::filesystem::path& log_dir() const;

 private:
  struct Installed;
  explicit LoggingGuard(std::unique_ptr<Installed> installed);
  void release();

  std::unique_ptr<Installed> installed_;

  friend std::expected<LoggingGuard, std::string> init_logging(const LoggingOptions& options);
};

// Creates the log directory and today's file, starts the writer, installs both outputs and writes the first
// record. Errors: "initializing rolling file appender failed: failed to create log directory: <error>",
// "initializing rolling file appender failed: failed to create initial log file: <error>", "failed to set
// global default subscriber" (another guard is alive), "log queue size must be positive".
[[nodiscard]] std::expected<LoggingGuard, std::string> init_logging(const LoggingOptions& options);

}  // namespace tessora::shell::logging
