/*
 * Runs a scripted HTTP server with one accepting thread and one thread per connection, and
 * provides ports that stall or refuse connections. A connection thread parses a request, picks a
 * reply, logs the request and then acts on the reply, repeating this while the connection is kept
 * open. One mutex guards the script, the log and the list of open sockets; one condition variable
 * announces both new log entries and the stop. Stopping shuts the sockets down, wakes every
 * waiting thread and joins the acceptor before the connection threads.
 */
#include "common/test_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tessora::test {
namespace {

// Sizes are compared first because std::equal is given no end for `b`. Letters are folded for
// ASCII alone, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname then reads back which one
// it was. The caller owns the returned descriptor.
int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would by default end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reads from one connection; false once the peer closed or the socket was shut down.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Gives the next line without its CRLF. Bytes received beyond it stay in buffer_, so a body or a
  // following request that came in the same packet is not lost.
  bool line(std::string& out) {
    while (true) {
      const std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Appends to `out` without clearing it, which lets the chunked reader collect a body piece by
  // piece.
  bool bytes(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the peer closed its side or that stop() shut the socket down; the callers
      // treat both, and errors, as the end of the connection.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::with_status(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::close_without_reply() {
  ScriptedReply reply;
  reply.action = Action::Close;
  return reply;
}

ScriptedReply ScriptedReply::never_answer() {
  ScriptedReply reply;
  reply.action = Action::Hang;
  return reply;
}

TestHttpServer::TestHttpServer() : TestHttpServer(Handler{}) {}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues the connection until the acceptor takes it.
  listen_fd_ = listen_on_loopback(64, port_);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stop();
}

void TestHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  // A request that has already copied the old handler still runs that one.
  handler_ = std::move(handler);
}

void TestHttpServer::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::size_t TestHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `count` is measured against the whole log since the start, so requests logged before the call
  // are included.
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void TestHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The flag is set and the sockets are shut down under one lock. accept_loop() checks the flag
    // under the same lock, so a new connection is either in open_fds_ and shut down here, or
    // refused there.
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The byte is never read, so the pipe stays readable and the acceptor sees it even if it was not
  // in poll at this moment.
  const char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // No worker is added once the acceptor has ended.
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void TestHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before the listener, so connections still waiting cannot delay a
    // stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::size_t number = ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

ScriptedReply TestHttpServer::next_reply(const RecordedRequest& request) {
  // The handler is copied under the lock but called outside it, so it may use requests() or
  // push_reply() without a deadlock. Connections are served in parallel, so the handler must cope
  // with simultaneous calls. With replies A and B queued, the first two requests take them and the
  // third reaches the handler.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) {
      ScriptedReply reply = std::move(queued_.front());
      queued_.pop_front();
      return reply;
    }
    handler = handler_;
  }
  return handler ? handler(request) : ScriptedReply{};
}

bool TestHttpServer::wait_or_stopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // Log entries notify the same condition variable, so the predicate sends the thread back to
  // waiting unless the server is stopping.
  return changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void TestHttpServer::serve(int fd, std::size_t connection) {
  Reader reader(fd);
  while (true) {
    RecordedRequest request;
    request.connection = connection;
    std::string line;
    if (!reader.line(line)) break;
    if (line.empty()) continue;  // stray CRLF between requests
    // The target lies between the first and the last space. For "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, so six characters from position 4 give "/a?b=1". A line with fewer than two spaces
    // ends the connection.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    bool ok = true;
    while ((ok = reader.line(line)) && !line.empty()) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(line.substr(0, colon),
                                   std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (!ok) break;

    const std::optional<std::string> expect = request.header("expect");
    // A client that sent this header may hold its body back until it sees the interim reply, so it
    // goes out before the body is read.
    if (expect && iequals(*expect, "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    // Content-Length takes precedence over chunked encoding; with neither header the body stays
    // empty.
    if (auto length = request.header("content-length")) {
      if (!reader.bytes(std::strtoull(length->c_str(), nullptr, 10), request.body)) break;
    } else if (auto te = request.header("transfer-encoding"); te && iequals(*te, "chunked")) {
      while (ok) {
        if (!(ok = reader.line(line))) break;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
        // character, so an extension after ';' is ignored. Size 0 ends the body, and trailer lines
        // are then skipped up to the blank line.
        const std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          while ((ok = reader.line(line)) && !line.empty()) {
          }
          break;
        }
        std::string crlf;
        ok = reader.bytes(size, request.body) && reader.bytes(2, crlf);
      }
      if (!ok) break;
    }

    // The reply is picked before the request is logged, so a test woken by wait_for_requests knows
    // that the queued reply has been taken. The values needed later are read first, because the
    // request is moved into the log.
    ScriptedReply reply = next_reply(request);
    const bool head = request.method == "HEAD";
    const std::optional<std::string> conn = request.header("connection");
    const bool client_closes = conn && iequals(*conn, "close");
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(request));
    }
    changed_.notify_all();

    if (reply.delay.count() > 0 && wait_or_stopped(reply.delay)) break;
    if (reply.action == ScriptedReply::Action::Close) break;
    if (reply.action == ScriptedReply::Action::Hang) {
      // The long wait stands for "never"; stop() ends it early through changed_.
      wait_or_stopped(std::chrono::hours(24));
      break;
    }

    std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      // A length given by the script is sent as it is, even when it differs from the body's size.
      has_length = has_length || iequals(name, "content-length");
      head_text += name + ": " + value + "\r\n";
    }
    if (!has_length) head_text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close_after) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    if (reply.action == ScriptedReply::Action::HangMidBody) {
      // Half is rounded down: a body of 5 bytes sends 2 while the automatic Content-Length
      // announces 5, so the client keeps waiting for the rest.
      if (!send_all(fd, head_text + reply.body.substr(0, reply.body.size() / 2))) break;
      wait_or_stopped(std::chrono::hours(24));
      break;
    }
    // One write per reply: a separate small body write would wait for the client's delayed ACK.
    if (!send_all(fd, head ? head_text : head_text + reply.body)) break;
    if (reply.close_after || client_closes) break;
  }
  // The socket leaves the list and is closed under one lock, so stop() cannot shut down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

UnansweredPort::UnansweredPort() {
  // Backlog 0: the kernel queues about one connection; once the queue is full, further handshakes stall
  // (their SYNs are dropped), which is what a client sees from an unreachable host.
  listen_fd_ = listen_on_loopback(0, port_);
  // Connections are opened until one stalls. Each is non-blocking and gets 100 ms; when poll
  // reports an event, the attempt did not stall and the next one is tried. The sockets stay open
  // in fillers_, as closing them could free places in the queue.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    sockaddr_in addr = loopback(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 0) break;  // this one stalls: the queue is full
  }
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

// The kernel picks a free port, which is released again before the return. Nothing reserves it
// afterwards, so use it soon.
std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(1, port);
  ::close(fd);
  return port;
}

}  // namespace tessora::test
