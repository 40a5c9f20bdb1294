/*
 * Starts child processes with their output on pipes, watches each from a detached thread and stops
 * them on request. Child::spawn hands the read ends to watch, which cuts the output into lines for
 * the event handler, reaps the child, reports its termination and then sets the ended flag. The
 * waiting and stopping methods rely on that flag, which the mutex guards. ChildSet drops ended
 * children when it adds or lists; find_executable is a separate path search.
 */
#include "aria2/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

// glibc 2.36's <sys/pidfd.h> lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tessora::aria2 {
namespace {

// A line longer than this is handed on in chunks, so a child without line ends cannot grow our memory.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// Resets the variable to -1, so closing twice is harmless and cannot hit a reused descriptor
// number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Output of one stream of the child, split into lines.
struct Stream {
  int fd = -1;
  bool is_stderr = false;
  std::string pending;
};

class LineSplitter {
 public:
  explicit LineSplitter(const ChildEventHandler& on_event) : on_event_(on_event) {}

  void deliver(const ChildEvent& event) {
    try {
      on_event_(event);
    } catch (...) {
      // A failing handler must not end the watch: the child still has to be reaped.
    }
  }

  void line(const Stream& s, std::string bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (s.is_stderr) {
      deliver(StderrLine{std::move(bytes)});
    } else {
      deliver(StdoutLine{std::move(bytes)});
    }
  }

  // With "x" pending, the data "ab\ncd" delivers "xab" and leaves "cd" for the next read. Consumed
  // bytes are erased once after the loop rather than per line.
  void feed(Stream& s, std::string_view data) {
    s.pending.append(data);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = s.pending.find('\n', start);
      if (nl == std::string::npos) break;
      line(s, s.pending.substr(start, nl - start));
      start = nl + 1;
    }
    s.pending.erase(0, start);
    // At 65000 pending bytes plus a read of 4096, one chunk of 65536 goes out and 3560 stay.
    while (s.pending.size() >= kMaxLine) {
      line(s, s.pending.substr(0, kMaxLine));
      s.pending.erase(0, kMaxLine);
    }
  }

  void flush(Stream& s) {
    if (!s.pending.empty()) line(s, std::exchange(s.pending, {}));
  }

  // Reads what is available now. Closes the stream at end of file or on a read error.
  void drain(Stream& s) {
    std::array<char, 4096> buf{};
    while (s.fd >= 0) {
      const ssize_t n = ::read(s.fd, buf.data(), buf.size());
      if (n > 0) {
        feed(s, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      } else if (n == 0) {
        flush(s);
        close_fd(s.fd);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The pipe is empty but still open; an unfinished line stays pending.
        return;
      } else {
        deliver(WatchError{fmt::format("failed to read child output: {}", errno_text(errno))});
        flush(s);
        close_fd(s.fd);
      }
    }
  }

 private:
  const ChildEventHandler& on_event_;
};

}  // namespace

std::string describe(const Termination& t) {
  const std::string code = t.code ? std::to_string(*t.code) : "none";
  const std::string sig = t.signal ? std::to_string(*t.signal) : "none";
  return fmt::format("code: {}, signal: {}", code, sig);
}

// The reader thread holds a shared_ptr, so this cannot run while watch still uses the pidfd. It
// does not end the process.
Child::~Child() {
  close_fd(pidfd_);
}

std::expected<std::shared_ptr<Child>, std::string> Child::spawn(const std::filesystem::path& executable,
                                                                const std::vector<std::string>& args,
                                                                ChildEventHandler on_event) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(errno_text(e));
  }
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so 1 and 2 survive the exec while the pipe2
  // originals do not.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Whatever descriptor another module forgot to mark close-on-exec still stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited; without this reset a child could sit out the
  // SIGTERM of stop().
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string exe = executable.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends must go, or the pipes would never reach end of file.
  close_fd(out[1]);
  close_fd(err[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_all();
    return std::unexpected(fmt::format("failed to start {}: {}", exe, errno_text(rc)));
  }

  // The child is not reaped before the reader does it, so its pid cannot be reused in between.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Without a pidfd the child could not be watched, so it is killed and reaped here, leaving
    // neither a process nor a zombie.
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    close_all();
    return std::unexpected(fmt::format("failed to watch {}: {}", exe, errno_text(e)));
  }
  // drain reads until EAGAIN, so a blocking read end would stall the watch. Only our ends change;
  // the child's writes still block as usual.
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::shared_ptr<Child> child(new Child());
  // Set before the thread starts, which is why watch can read them without the mutex.
  child->pid_ = pid;
  child->pidfd_ = pidfd;
  std::thread([child, o = out[0], e = err[0], handler = std::move(on_event)]() mutable {
    child->watch(o, e, std::move(handler));
  }).detach();
  return child;
}

void Child::watch(int out_fd, int err_fd, ChildEventHandler on_event) {
  LineSplitter splitter(on_event);
  std::array<Stream, 2> streams{Stream{out_fd, false, {}}, Stream{err_fd, true, {}}};

  bool exited = false;
  while (!exited) {
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owner{};
    nfds_t n = 0;
    for (Stream& s : streams) {
      // A closed stream is left out, and the pidfd comes last with a null owner: with stdout
      // closed, slot 0 is stderr and slot 1 the pidfd.
      if (s.fd < 0) continue;
      fds[n] = pollfd{s.fd, POLLIN, 0};
      owner[n++] = &s;
    }
    fds[n] = pollfd{pidfd_, POLLIN, 0};
    owner[n++] = nullptr;
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      splitter.deliver(WatchError{fmt::format("failed to watch child: {}", errno_text(errno))});
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Tests for any event, not just POLLIN: a hang-up without data must also reach drain, which
      // then sees end of file.
      if (fds[i].revents == 0) continue;
      if (owner[i] != nullptr) {
        splitter.drain(*owner[i]);
      } else {
        exited = true;
      }
    }
  }

  // Everything the child wrote before it ended is in the pipes now; a grandchild that still holds them
  // open does not keep us from reporting the end.
  for (Stream& s : streams) {
    splitter.drain(s);
    splitter.flush(s);
    close_fd(s.fd);
  }

  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  Termination t;
  if (r == pid_) {
    if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
  } else {
    // The termination stays empty here, which describe turns into "code: none, signal: none".
    splitter.deliver(WatchError{fmt::format("failed to reap child: {}", errno_text(errno))});
  }
  // Delivered before the flag is set, so whoever wakes from wait_for_exit knows the handler has
  // already been given the termination.
  splitter.deliver(t);
  mark_ended();
}

void Child::mark_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

bool Child::running() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

bool Child::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

// An ended child counts as success, also when it ends between the check and the call (ESRCH).
std::expected<void, std::string> Child::signal(int sig) {
  if (!running()) return {};
  if (::pidfd_send_signal(pidfd_, sig, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(fmt::format("failed to signal process {}: {}", pid_, errno_text(errno)));
  }
  return {};
}

// Blocks for up to about twice the grace: with 5000 ms, a child that ignores SIGTERM gets SIGKILL
// after 5 s and another 5 s to end.
std::expected<void, std::string> Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return {};
  if (auto r = signal(SIGTERM); !r) return r;
  if (wait_for_exit(grace)) return {};
  if (auto r = signal(SIGKILL); !r) return r;
  if (wait_for_exit(grace)) return {};
  return std::unexpected(fmt::format("process {} did not end", pid_));
}

void ChildSet::add(std::shared_ptr<Child> child) {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto& c) { return !c->running(); });
  children_.push_back(std::move(child));
}

// Returns a copy, so callers can wait on the children without holding the mutex.
std::vector<std::shared_ptr<Child>> ChildSet::running() const {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto& c) { return !c->running(); });
  return children_;
}

// Stops the children one after another and goes on after a failure, keeping the first error; the
// worst case is about twice the grace per child.
std::expected<void, std::string> ChildSet::stop_all(std::chrono::milliseconds grace) {
  std::expected<void, std::string> result;
  for (const auto& child : running()) {
    auto r = child->stop(grace);
    if (!r && result) result = std::move(r);
  }
  return result;
}

std::expected<std::filesystem::path, std::string> find_executable(const std::string& name) {
  auto usable = [](const std::filesystem::path& p) {
    std::error_code ec;
    // Directories can pass the X_OK test too, hence the regular-file check.
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / name;
    if (usable(beside)) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // For "/usr/bin::bin:/opt" only /usr/bin and /opt are tried: empty and relative entries
      // depend on the current directory.
      if (dir.empty() || dir.front() != '/') continue;
      const auto candidate = std::filesystem::path(dir) / name;
      if (usable(candidate)) return candidate;
    }
  }
  return std::unexpected(fmt::format("{} not found beside the program or on PATH", name));
}

}  // namespace tessora::aria2
