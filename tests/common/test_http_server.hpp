// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP callers: it runs on its own threads, takes a free
// port, answers each request from a script (status, headers, body, delay, or a fault: close without reply,
// never answer, stall in the middle of the body) and logs what it received. Keep-alive is supported, so a
// test can see whether the client reused its connection. Not for production code.
//
// Thread safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessora::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it arrived on

  // First header of that name, ignoring letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Action {
    Respond,      // send the reply
    Close,        // close the connection without a reply
    Hang,         // never answer (until the server stops)
    HangMidBody,  // send status, headers and half of the body, then never send the rest
  };
  Action action = Action::Respond;
  int status = 200;
  std::string reason = "Reply";
  // "Content-Length" is added from the body unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before acting
  bool close_after = false;            // close the connection after replying

  static ScriptedReply with_status(int status, std::string body = {});
  static ScriptedReply close_without_reply();
  static ScriptedReply never_answer();
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // Starts listening on a free port of 127.0.0.1. Without a handler every request gets 200 with no body.
  TestHttpServer();
  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Replaces the handler for requests that arrive from now on.
  void set_handler(Handler handler);
  // Queues a reply for the next request; queued replies are used, in order, before the handler.
  void push_reply(ScriptedReply reply);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t connection_count() const;
  // Waits until at least `count` requests have been logged; false if `timeout` ran out first.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends every connection (hung ones included) and joins the threads. Idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int fd, std::size_t connection);
  ScriptedReply next_reply(const RecordedRequest& request);
  bool wait_or_stopped(std::chrono::milliseconds delay);  // true when the server stopped meanwhile

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::deque<ScriptedReply> queued_;
  std::vector<RecordedRequest> log_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port whose listen queue is full, so a new connection attempt never completes: the peer for
// connect time limits. Holds its sockets until destroyed.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
[[nodiscard]] std::uint16_t unused_loopback_port();

}  // namespace tessora::test
