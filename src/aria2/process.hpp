// Child processes of the core: start one, read its output, learn of its end, stop it.
//
// A `Child` is started with posix_spawn (stdin from /dev/null, every other descriptor closed, default signal
// mask and dispositions) and watched by one reader thread that splits its standard output and standard error
// into lines and reaps it. The child is addressed through a pidfd, so a signal can only ever reach this very
// process, never a later process that reused its pid. Nothing here looks processes up by name.
//
// This module knows nothing of aria2c: what a line means and how it is logged is the caller's handler.
//
// Thread safety: a `Child` may be used from any thread. The event handler runs on the reader thread, one
// event at a time, in arrival order; the termination event is the last one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessora::aria2 {

// How a child ended: an exit code, or the signal that ended it.
struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
};

// Text for logs: "code: 1, signal: none" or "code: none, signal: 9".
[[nodiscard]] std::string describe(const Termination& termination);

// One event of a child: a line of standard output, a line of standard error (raw bytes, no line end), an
// error of the watcher (text), or the end of the child.
struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
struct WatchError {
  std::string text;
};
using ChildEvent = std::variant<StdoutLine, StderrLine, WatchError, Termination>;
using ChildEventHandler = std::function<void(const ChildEvent&)>;

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `executable` (an absolute or relative path, not searched on PATH) with `args` (argv[1..]) and the
  // current environment; `on_event` receives its events on a new reader thread, which lives until the child
  // has ended and been reaped. Returns the child, or the system's error text when it could not be started.
  [[nodiscard]] static std::expected<std::shared_ptr<Child>, std::string> spawn(
      const std::filesystem::path& executable, const std::vector<std::string>& args,
      ChildEventHandler on_event);

  [[nodiscard]] pid_t pid() const { return pid_; }

  // True until the reader has reaped the child and delivered its termination event.
  [[nodiscard]] bool running() const;

  // Waits up to `timeout` for the end of the child (termination event delivered). True if it has ended.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

  // Sends `sig` to this child. Succeeds without effect when the child has already ended.
  [[nodiscard]] std::expected<void, std::string> signal(int sig);

  // SIGTERM, then up to `grace` for the child to end, then SIGKILL and up to `grace` again.
  // Returns an error text when the child could not be signalled or was still there afterwards.
  [[nodiscard]] std::expected<void, std::string> stop(std::chrono::milliseconds grace);

 private:
  Child() = default;
  void watch(int out_fd, int err_fd, ChildEventHandler on_event);
  void mark_ended();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = false;
};

// The children started by one owner; ended ones are forgotten. Thread safe.
class ChildSet {
 public:
  void add(std::shared_ptr<Child> child);

  // The children that are still running, oldest first.
  [[nodiscard]] std::vector<std::shared_ptr<Child>> running() const;

  // Stops every running child (Child::stop). Returns the first error text, after trying all of them.
  [[nodiscard]] std::expected<void, std::string> stop_all(std::chrono::milliseconds grace);

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Child>> children_;
};

// Finds an executable named `name`: first in the folder of the running program, then in the folders of PATH
// (empty entries, which would mean the working directory, are skipped). Returns its path or an error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_executable(const std::string& name);

}  // namespace tessora::aria2
