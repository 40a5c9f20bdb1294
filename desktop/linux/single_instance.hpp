// One running instance per user: an flock()ed "instance.lock" plus a unix stream socket "instance.sock" in
// the run directory "$XDG_RUNTIME_DIR/cc.tessora.sync" (without XDG_RUNTIME_DIR:
// "/tmp/cc.tessora.sync-<uid>", created 0700 and used only when it is the user's own, mode 0700, no symbolic
// link).
//
// The first `acquire` takes the lock, replaces a stale socket file and accepts later starts on a thread of
// its own, up to 8 at once, each of which must send its whole message within 5 s of connecting: a peer of
// another uid (SO_PEERCRED) or with a malformed or oversized message is dropped; a same-user peer's argument
// list and working directory go to the callback on the GTK main thread, and the peer gets its
// acknowledgement. A later process's `acquire` connects (retrying while the first is still starting), sends
// its argv and cwd, waits for the acknowledgement and answers false.
//
// Wire format, both ways length-prefixed: 4-byte big-endian length, then the JSON text
// {"argv": [texts], "cwd": text}, at most `kMaxMessage` bytes; the answer is the one byte 0x06.
//
// The lock fd is close-on-exec and released by the destructor, so a restarted program can take it again.
//
// Thread safety: `acquire` once, from one thread; the destructor joins the accepting thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

inline constexpr std::string_view kInstanceAppId = "cc.tessora.sync";
inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;

// The run directory named above, created when missing; its error text when it is not safe to use.
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_directory();

class SocketInstanceGuard final : public shell::platform::SingleInstanceGuard {
 public:
  // Uses `instance_directory()`.
  SocketInstanceGuard();
  // Uses `directory` (created 0700 when missing); tests give a folder of their own.
  explicit SocketInstanceGuard(std::filesystem::path directory);
  ~SocketInstanceGuard() override;
  SocketInstanceGuard(const SocketInstanceGuard&) = delete;
  SocketInstanceGuard& operator=(const SocketInstanceGuard&) = delete;

  // True: this process is the first instance. False: another one holds the lock (this process ends); the
  // arguments were handed over, or the reason they could not be is on standard error.
  [[nodiscard]] bool acquire(const std::vector<std::string>& argv,
                             shell::platform::SecondInstanceCallback callback) override;

 private:
  void accept_loop(shell::platform::SecondInstanceCallback callback);
  // Decodes a later start's whole message, hands it to the callback and acknowledges it.
  static void finish(int fd, std::string_view text, const shell::platform::SecondInstanceCallback& callback);

  std::expected<std::filesystem::path, std::string> directory_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accepting thread
  std::thread acceptor_;
};

// Hands `argv` and `cwd` to the instance listening at `socket`; its error text otherwise.
[[nodiscard]] std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& socket,
                                                                        const std::vector<std::string>& argv,
                                                                        const std::string& cwd);

}  // namespace tessora::desktop
