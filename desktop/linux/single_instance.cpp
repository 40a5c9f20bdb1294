/*
 * Lets one process per user be the running instance and passes the arguments of later starts to
 * it. A lock on a file in a private directory decides who runs; a Unix socket beside it carries
 * the hand-over. A later start sends a four-byte length and a JSON text, then waits for one
 * acknowledging byte. In the running instance a single thread polls the listener, a wake
 * descriptor and the connected peers, and passes each decoded message to the main thread. The
 * destructor wakes and joins that thread before it closes what the thread uses.
 */
#include "linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/gtk_main.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::desktop {
namespace {

constexpr std::string_view kTarget = "tessora::single_instance";
constexpr char kAck = 0x06;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kIoTimeoutSeconds = 5;
// The whole hand-over of one later start, from its connection to its last byte.
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Later starts heard at once.
constexpr std::size_t kMaxPeers = 8;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Sole owner of a descriptor, closed on destruction; -1 means it holds none. release gives the
// descriptor up unclosed, for an owner that closes it itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A directory the user may keep the lock in: created 0700 when missing, else it must be a real directory
// of the user's own that nobody else can write.
std::expected<std::filesystem::path, std::string> private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text("mkdir " + dir.string()));
  // lstat sees a symbolic link itself, so a link planted under this name fails the directory test
  // rather than being followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat " + dir.string()));
  // Any permission for group or others is refused, even reading: 0755 & 0077 leaves 0055, while
  // 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

// The limit holds for each single send or recv, not for the whole exchange. One that runs out
// fails with EAGAIN, which write_all and read_all report as false.
void set_io_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A stream socket may take only part of the data, so the loop goes on from the rest.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the other side closed before all `size` bytes came, which counts as failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = socket.native();
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path, a path of 107 bytes
  // passes and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Gives text such as {"argv":["app","x"],"cwd":"/home/u"}; decode requires these two keys with the
// same types, so both must change together.
std::string encode(const std::vector<std::string>& argv, const std::string& cwd) {
  json::Writer w;
  w.begin_object().key("argv").begin_array();
  for (const auto& arg : argv) w.string(arg);
  w.end_array().key("cwd").string(cwd).end_object();
  return w.take();
}

struct Message {
  std::vector<std::string> argv;
  std::string cwd;
};

std::expected<Message, std::string> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Object) return std::unexpected("not a JSON object");
  const json::Value* argv = parsed->find("argv");
  const json::Value* cwd = parsed->find("cwd");
  if (argv == nullptr || argv->kind() != json::Kind::Array || cwd == nullptr ||
      cwd->kind() != json::Kind::String) {
    return std::unexpected("argv or cwd missing");
  }
  Message m;
  for (const auto& item : argv->items()) {
    // One entry that is not a string refuses the whole message, so the callback never gets a
    // shortened argument list.
    if (item.kind() != json::Kind::String) return std::unexpected("argv holds a non-text");
    m.argv.push_back(item.as_string());
  }
  m.cwd = cwd->as_string();
  return m;
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative XDG_RUNTIME_DIR falls through to /tmp, which users share; the user id in
  // the name keeps their directories apart.
  if (runtime != nullptr && runtime[0] == '/') {
    return private_directory(std::filesystem::path(runtime) / kInstanceAppId);
  }
  return private_directory("/tmp/" + std::string(kInstanceAppId) + "-" + std::to_string(::getuid()));
}

std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& socket,
                                                          const std::vector<std::string>& argv,
                                                          const std::string& cwd) {
  const std::string message = encode(argv, cwd);
  if (message.size() > kMaxInstanceMessage) {
    return std::unexpected("the argument list is too long to hand over (" + std::to_string(message.size()) +
                           " bytes)");
  }
  auto addr = socket_address(socket);
  if (!addr) return std::unexpected(addr.error());
  // The running instance takes the lock before it listens, so the socket may not be there yet.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  Fd fd;
  while (true) {
    // Each try uses a new socket, because the state of one whose connect failed is not dependable.
    // The failed one closes at the end of the round.
    Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.get() < 0) return std::unexpected(errno_text("socket"));
    if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      fd = Fd(attempt.release());
      break;
    }
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it. Both
    // can pass while the other instance starts, so they are retried every 50 ms until the
    // deadline; other errors end the attempt at once.
    if ((errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) ||
        std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(errno_text("connect " + socket.string()));
    }
    ::usleep(50'000);
  }
  set_io_timeouts(fd.get());
  const auto size = static_cast<std::uint32_t>(message.size());
  // Highest byte first, whatever the machine's byte order: 300 bytes give 0, 0, 1, 44, which
  // whole_message reads back as 256 + 44.
  const std::array<char, 4> prefix = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                      static_cast<char>(size >> 8), static_cast<char>(size)};
  if (!write_all(fd.get(), prefix.data(), prefix.size()) ||
      !write_all(fd.get(), message.data(), message.size())) {
    return std::unexpected(errno_text("sending to the running instance"));
  }
  char ack = 0;
  // The byte is sent after the message was decoded and given to on_main; a refused message gets
  // none, and the closed connection makes this read fail.
  if (!read_all(fd.get(), &ack, 1) || ack != kAck) {
    return std::unexpected("the running instance did not acknowledge the arguments");
  }
  return {};
}

// A directory that cannot be used does not fail construction: the error stays in directory_ until
// acquire looks at it.
SocketInstanceGuard::SocketInstanceGuard() : directory_(instance_directory()) {}

SocketInstanceGuard::SocketInstanceGuard(std::filesystem::path directory)
    : directory_(private_directory(directory)) {}

SocketInstanceGuard::~SocketInstanceGuard() {
  // The thread may be inside poll without a time limit, so it is woken through the eventfd. It
  // must have ended before the descriptors it polls are closed.
  if (acceptor_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    // Done while the lock is still held. After its release a new instance could already have bound
    // its own socket here, and this would delete that one.
    std::filesystem::remove(*directory_ / "instance.sock", ec);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

// True means this process should go on running, also when the check had to be skipped. False means
// another instance holds the lock, even if handing over the arguments failed, so the caller should
// end.
bool SocketInstanceGuard::acquire(const std::vector<std::string>& argv,
                                  shell::platform::SecondInstanceCallback callback) {
  if (!directory_) {
    // Without a safe place for the lock the program still runs, as the only instance it can know of.
    log::warn(kTarget, "single instance check skipped: {}", directory_.error());
    return true;
  }
  const std::filesystem::path lock_path = *directory_ / "instance.lock";
  const std::filesystem::path socket_path = *directory_ / "instance.sock";
  // Nothing here deletes the lock file: if it were removed, a later start could lock a new file of
  // the same name while the old lock was still held.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    log::warn(kTarget, "single instance check skipped: {}", errno_text("open " + lock_path.string()));
    return true;
  }
  // Does not wait. The kernel drops the lock when its descriptor closes, even after a crash, so
  // the file's mere presence means nothing.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      log::warn(kTarget, "single instance check skipped: {}", errno_text("flock " + lock_path.string()));
      return true;
    }
    std::error_code ec;
    // If the working directory cannot be read, the path is empty and an empty text is sent.
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (auto sent = send_to_running_instance(socket_path, argv, cwd); !sent) {
      std::cerr << "another instance is running; " << sent.error() << std::endl;
    }
    return false;
  }

  // The lock is ours, so a socket file left behind belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Makes bind create the socket file without rights for group or others. The mask belongs to the
  // whole process, so it is put back right after.
  const mode_t old_mask = ::umask(0077);
  const bool bound = addr && listener.get() >= 0 &&
                     ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
                     ::listen(listener.get(), 8) == 0;
  ::umask(old_mask);
  // Kept even when listening failed, so this process still counts as the running instance and
  // later starts still end.
  lock_fd_ = lock.release();
  if (!bound) {
    log::warn(kTarget, "later starts cannot reach this instance: {}",
              addr ? errno_text("listen " + socket_path.string()) : addr.error());
    return true;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    log::warn(kTarget, "later starts cannot reach this instance: {}", errno_text("eventfd"));
    return true;
  }
  listen_fd_ = listener.release();
  // The thread uses `this`, so the guard must stay in place until its destructor has joined it.
  acceptor_ = std::thread([this, cb = std::move(callback)]() mutable { accept_loop(std::move(cb)); });
  return true;
}

namespace {

// A later start being heard: what it sent so far and when its time is up.
struct Peer {
  // Closes the connection when the peer is dropped, whether it was heard, refused or too late.
  Fd fd;
  std::string data;
  // Set once on acceptance and not moved by arriving data, so sending byte by byte gains no time.
  std::chrono::steady_clock::time_point deadline;
};

// The whole message of a peer's bytes when they hold one; nullopt while incomplete. Sets `refused` for a
// length over the bound.
std::optional<std::string_view> whole_message(const std::string& data, bool& refused) {
  if (data.size() < 4) return std::nullopt;
  // Goes through unsigned char because a plain char may be signed: 0x80 would widen to 0xFFFFFF80
  // and spoil the length.
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(data[i])}; };
  const std::uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // Judged as soon as the four length bytes are in, so an oversized message is dropped without
  // collecting the rest.
  if (size > kMaxInstanceMessage) {
    log::warn(kTarget, "a later start's message of {} bytes was refused", size);
    refused = true;
    return std::nullopt;
  }
  if (data.size() < 4 + std::size_t{size}) return std::nullopt;
  // A view into `data`, valid until that string changes. With a length of 5 it needs 9 bytes in
  // all and covers bytes 4 to 8.
  return std::string_view(data).substr(4, size);
}

}  // namespace

void SocketInstanceGuard::accept_loop(shell::platform::SecondInstanceCallback callback) {
  // Several later starts are heard at once, each within kExchangeLimit in all, so a slow one never holds
  // back the next.
  std::vector<Peer> peers;
  while (true) {
    // Entry 0 is the listener, entry 1 the wake descriptor, and peer i sits at i + 2. The list is
    // rebuilt each round, and `peers` must not change between here and the loop that reads the
    // results.
    std::vector<pollfd> fds = {pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    int wait_ms = -1;
    for (const Peer& peer : peers) {
      fds.push_back(pollfd{peer.fd.get(), POLLIN, 0});
      // Poll waits for the nearest deadline: with 3200 and 1500 ms left it waits 1500, and with no
      // peers it waits without limit. Rounding up keeps a remainder of 0.4 ms from becoming 0,
      // which would make the loop spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(std::max<std::int64_t>(left, 0))
                            : std::min(wait_ms, static_cast<int>(std::max<std::int64_t>(left, 0)));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "{}", errno_text("poll"));
      return;
    }
    // Checked before the peers, so shutdown does not wait for half-sent messages; their
    // connections close with `peers`.
    if ((fds[1].revents & POLLIN) != 0) return;
    now = std::chrono::steady_clock::now();
    std::vector<Peer> kept;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool done = false;
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[16384];
        // One read per round is enough: poll reports the peer again while bytes remain, and the
        // others get their turn in between.
        const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          peer.data.append(buffer, static_cast<std::size_t>(n));
          bool refused = false;
          if (auto text = whole_message(peer.data, refused)) {
            finish(peer.fd.get(), *text, callback);
            done = true;
          }
          done = done || refused;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;  // gone, or cut short
        }
      }
      // Tested after reading, so a message completed by the bytes just read still counts even if
      // the deadline has passed.
      if (!done && now >= peer.deadline) {
        log::warn(kTarget, "a later start sent no whole message in time");
        done = true;
      }
      if (!done) kept.push_back(std::move(peer));
    }
    peers = std::move(kept);
    // New starts come after the peers, so a place freed in this round can be used at once. One is
    // accepted per round; others waiting keep the listener readable.
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the user id, so it does not depend on anything the peer sends.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::warn(kTarget, "a start of another user was ignored (uid {})", cred.uid);
      continue;
    }
    if (peers.size() >= kMaxPeers) {
      log::warn(kTarget, "a later start was refused: {} others are being heard", peers.size());
      // Leaving the round closes the connection, so the refused start gets no acknowledgement and
      // reports the failure on its side.
      continue;
    }
    peers.push_back(Peer{std::move(fd), {}, now + kExchangeLimit});
  }
}

// Runs on the acceptor thread, while the callback is passed to on_main. The decoded message is
// moved into the task because `text` points into the peer's buffer, which goes away when the peer
// is dropped.
void SocketInstanceGuard::finish(int fd, std::string_view text,
                                 const shell::platform::SecondInstanceCallback& callback) {
  auto message = decode(text);
  if (!message) {
    log::warn(kTarget, "a later start's message was refused: {}", message.error());
    return;
  }
  on_main([callback, m = std::move(*message)] { callback(m.argv, m.cwd); });
  (void)::send(fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace tessora::desktop
