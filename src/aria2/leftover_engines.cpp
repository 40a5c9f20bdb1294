/*
 * Scans /proc for processes of this user started with a given configuration file, waits for them
 * to end and then signals those that stay. The look-up yields plain pids, which can go stale, so
 * the ending half opens a pidfd for each and matches the process again before keeping it. From
 * there on, waiting and signalling use only the pidfd.
 */
#include "aria2/leftover_engines.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "support/log.hpp"
#include "support/unique_fd.hpp"

// glibc 2.36's <sys/pidfd.h> lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}

namespace tessora::aria2 {
namespace {

constexpr std::string_view kTarget = "sync_lib::aria2_client";

// Accepts only names that are a positive decimal number to their last character: "123" gives 123,
// while "self" and "12a" give nothing.
std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// True when `pid` belongs to this user and its command line holds `wanted` as one argument.
bool is_leftover(pid_t pid, const std::string& wanted) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const support::UniqueFd in(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return false;
  const std::string cmdline = read_command_line(in.get());
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    // Whole arguments are compared, so a longer path that merely starts with the wanted one does
    // not match. For "aria2c\0--conf-path=/d/a\0" the first round compares "aria2c", the second
    // the option.
    if (rest.substr(0, nul) == wanted) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

// Waits until the process behind `pidfd` has ended, at most `limit`.
bool wait_gone(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, so a poll interrupted by a signal does not restart the full
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    // Clamped at 0, since a negative timeout would make poll wait for ever; 0 still reports a
    // process that has already ended.
    const int r = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct Leftover {
  pid_t pid;
  support::UniqueFd pidfd;
};

}  // namespace

// read(2), not a stream: a stream throws on the ESRCH of a process that has ended.
std::string read_command_line(int cmdline_fd) {
  std::string cmdline;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(cmdline_fd, chunk, sizeof chunk);
    if (n == 0) return cmdline;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops the part already read: half a command line must not be matched.
      return {};
    }
    cmdline.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<pid_t> find_leftover_engines(const std::filesystem::path& conf_path) {
  const std::string wanted = "--conf-path=" + conf_path.string();
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pid_of(entry->d_name);
    if (pid && *pid != self && is_leftover(*pid, wanted)) found.push_back(*pid);
  }
  ::closedir(proc);
  return found;
}

std::size_t end_leftover_engines(const std::filesystem::path& conf_path, LeftoverLimits limits) {
  const std::string wanted = "--conf-path=" + conf_path.string();
  std::vector<Leftover> leftovers;
  for (const pid_t pid : find_leftover_engines(conf_path)) {
    support::UniqueFd pidfd(::pidfd_open(pid, 0));
    // Checked again through the pidfd's process: the pid may have been reused since the look-up.
    if (!pidfd.ok() || !is_leftover(pid, wanted)) continue;
    log::info(kTarget, "an engine of an earlier run (pid {}) is still running; waiting for it to end", pid);
    leftovers.push_back({pid, std::move(pidfd)});
  }
  // One deadline for all: with a wait of 1000 ms, if the first ends after 700 ms, the second has
  // 300 ms left.
  const auto deadline = std::chrono::steady_clock::now() + limits.wait;
  for (auto& leftover : leftovers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait_gone(leftover.pidfd.get(), std::max(left, std::chrono::milliseconds(0)))) continue;
    log::warn(kTarget, "the engine of an earlier run (pid {}) did not end by itself; ending it",
              leftover.pid);
    bool gone = false;
    for (const int sig : {SIGTERM, SIGKILL}) {
      // ESRCH means the process has ended meanwhile, so the wait below confirms it at once; any
      // other failure gives up on this process.
      if (::pidfd_send_signal(leftover.pidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH) break;
      if ((gone = wait_gone(leftover.pidfd.get(), limits.grace))) break;
    }
    if (!gone) log::warn(kTarget, "the engine of an earlier run (pid {}) could not be ended", leftover.pid);
  }
  return leftovers.size();
}

}  // namespace tessora::aria2
