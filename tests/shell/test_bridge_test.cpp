// The test bridge in process: the token gate, the preflight, the router's answers for unknown names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "router_fixture.hpp"
#include "shell/bridge/test_bridge.hpp"
#include "support/http.hpp"

namespace tessora::shell::bridge {
namespace {

// Sends real HTTP requests to a bridge in this process and checks after each one how often the
// operation has run, so a refusal that still ran it would be noticed.
TEST(TestBridge, TokenGatePreflightAndRouting) {
  test_support::BareDispatcher bare;
  const auto& dispatcher = bare.dispatcher;
  // Held through a shared pointer because the operation moves into the router with the table,
  // while the test goes on reading the counter.
  auto runs = std::make_shared<std::atomic<int>>(0);
  OperationTable table;
  table["shell.test.count"] = [runs](const Request&) {
    ++*runs;
    return success_json("true");
  };
  auto hub = std::make_shared<EventHub>();
  TestBridge bridge(std::make_shared<const Router>(dispatcher, std::move(table)), hub, "t0ken");
  // Port 0 lets the system choose a free port; the result holds the one to connect to.
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();

  support::http::Client client{support::http::ClientOptions{}};
  auto send = [&](std::string method, std::string name, std::vector<support::http::Header> headers) {
    support::http::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(*port) + "/ipc/" + name;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    auto reply = client.send(r);
    EXPECT_TRUE(reply);
    // A call without a reply has already failed the test; the empty response lets the remaining
    // cases run.
    return reply ? *reply : support::http::Response{};
  };
  struct Case {
    std::string method, name;
    std::vector<support::http::Header> headers;
    int status;
    std::string body;
    // A running total over the cases in order, not the runs of one case.
    int runs_after;
  };
  const std::string origin = "http://127.0.0.1:4173";
  // The wrong tokens are a missing one, a prefix and one with an extra letter. The preflight
  // passes without a token, since browsers do not put custom headers on it, and it must not run
  // the operation. The last two cases give the same answer because %5F is decoded to an underscore
  // before the name is looked up.
  const std::vector<Case> cases = {
      {"POST", "shell.test.count", {}, 403, "forbidden", 0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ke"}}, 403, "forbidden", 0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0kenX"}}, 403, "forbidden", 0},
      {"OPTIONS",
       "shell.test.count",
       {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}},
       204,
       "",
       0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ken"}}, 200, "true", 1},
      {"POST",
       "shell.test.nope",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command shell.test.nope not found\"",
       1},
      {"POST",
       "get_subdirs",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command get_subdirs not found\"",
       1},
      {"POST",
       "get%5Fsubdirs",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command get_subdirs not found\"",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    const auto reply = send(c.method, c.name, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text(), c.body);
    EXPECT_EQ(runs->load(), c.runs_after);
  }
  // A page of a loopback origin may read the answer; another origin gets no CORS header.
  auto allowed = send("POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ken"}, {"Origin", origin}});
  EXPECT_EQ(allowed.headers.get("access-control-allow-origin").value_or(std::string_view()), origin);
  auto foreign = send("POST", "shell.test.count",
                      {{"x-tessora-bridge-token", "t0ken"}, {"Origin", "http://evil.example"}});
  // Without this header a browser keeps the answer from the page that asked, even when the request
  // carried the right token.
  EXPECT_FALSE(foreign.headers.get("access-control-allow-origin").has_value());
  // The bridge stops before the pools are joined, so no new request can bring them work while they
  // finish.
  bridge.stop();
  bare.workers.join();
  bare.blocking.join();
}

// The budget is 1000 and each body has 800 bytes, so one request fits and two need 1600. The first
// is held inside its operation while the second arrives, which must then wait until the first is
// done.
TEST(TestBridge, ABodyWaitsUnreadWhileTheRequestsBeingServedHoldTheBudget) {
  // Two threads in each pool, so a blocked first operation leaves a thread free. The second
  // request is then held back by the budget and not by a lack of threads.
  asio::thread_pool workers{2}, blocking{2};
  auto budget = std::make_shared<commands::RequestBudget>(1000);
  commands::Services services;
  services.app = std::make_shared<test_support::NoApp>();
  services.workers = workers.get_executor();
  services.blocking = blocking.get_executor();
  services.budget = budget;
  auto dispatcher = std::make_shared<const commands::Dispatcher>(std::move(services));
  std::promise<void> release;
  // A shared future can be copied into the operation's closure, which a plain future, being
  // move-only, would not allow for a copyable function object.
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  OperationTable table;
  table["shell.test.wait"] = [entered, released](const Request&) {
    *entered = true;
    released.wait();
    return success_json("true");
  };
  table["shell.test.count"] = [runs](const Request&) {
    ++*runs;
    return success_json("true");
  };
  TestBridge bridge(std::make_shared<const Router>(dispatcher, std::move(table)),
                    std::make_shared<EventHub>(), "t0ken");
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();

  const std::vector<std::uint8_t> body(800, '1');
  auto post = [&](const std::string& name) {
    // A client for each call, so the two requests do not depend on sharing one client between
    // threads.
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(*port) + "/ipc/" + name;
    r.headers = {{"x-tessora-bridge-token", "t0ken"}};
    r.body = body;
    r.timeout = std::chrono::seconds(60);
    auto reply = client.send(r);
    // 0 stands for no reply at all and matches no expected status.
    return reply ? reply->status : 0;
  };
  // The second request may start only once the first is inside its operation. Otherwise it could
  // take the budget first and run.
  auto first = std::async(std::launch::async, post, "shell.test.wait");
  while (!*entered) std::this_thread::yield();
  auto second = std::async(std::launch::async, post, "shell.test.count");
  // The second request does not fit beside the first: its connection waits, its operation does not run.
  while (budget->waiting() == 0 && runs->load() == 0) std::this_thread::yield();
  // The wait above also ends if the operation runs too early, so that mistake fails here and does
  // not hang the test.
  EXPECT_EQ(runs->load(), 0);
  // Lets the first operation return; its share of the budget comes free and the second can go
  // ahead.
  release.set_value();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(runs->load(), 1);
  bridge.stop();
  workers.join();
  blocking.join();
}

// A plain TCP connection to the bridge; -1 when it cannot be made.
int connect_to(std::uint16_t port) {
  // Raw sockets give these tests control that an HTTP client would hide: how requests are grouped
  // into writes, and connections that send nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed on failure, so the caller owns one only when the result is not -1.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed the connection within `limit` (nothing was sent on it).
bool closed_by_peer(int fd, std::chrono::seconds limit) {
  pollfd p{fd, POLLIN, 0};
  // Neither a timeout nor a poll error counts as a close.
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return false;
  char byte = 0;
  // A result of 0 is the orderly end of the stream. Data, or an error such as a reset, gives
  // false.
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Reads HTTP replies from `fd` until `count` whole ones (head and Content-Length body) came; empty on a
// close or nothing for 30 s before that.
std::vector<std::string> read_replies(int fd, std::size_t count) {
  std::vector<std::string> replies;
  // Bytes received but not yet cut into replies. They are lost on return, so callers should ask
  // for as many replies as they have requests outstanding.
  std::string have;
  while (replies.size() < count) {
    const auto end = have.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = have.find("Content-Length: ");
      // A header that is not found gives npos, which is never below the end of the head, so the
      // length is 0. The same comparison ignores a Content-Length that belongs to a later reply in
      // the buffer. The 16 skips the header's name, colon and space.
      const std::size_t length = at < end ? std::stoul(have.substr(at + 16)) : 0;
      if (have.size() >= end + 4 + length) {
        replies.push_back(have.substr(0, end + 4 + length));
        // What follows this reply stays in the buffer as the start of the next one.
        have.erase(0, end + 4 + length);
        // Looks in the buffer again before polling: several replies may have come in one read, and
        // waiting for more bytes would then run into the timeout.
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    char chunk[4096];
    if (::poll(&p, 1, 30000) <= 0) return {};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    have.append(chunk, static_cast<std::size_t>(n));
  }
  return replies;
}

TEST(TestBridge, OneConnectionCarriesRequestAfterRequest) {
  test_support::BareDispatcher bare;
  auto runs = std::make_shared<std::atomic<int>>(0);
  OperationTable table;
  // The count is also the reply body, so each successful answer differs from the one before.
  table["shell.test.count"] = [runs](const Request&) { return success_json(std::to_string(++*runs)); };
  TestBridge bridge(std::make_shared<const Router>(bare.dispatcher, std::move(table)),
                    std::make_shared<EventHub>(), "t0ken");
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();
  const int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  const std::string call =
      "POST /ipc/shell.test.count HTTP/1.1\r\nHost: x\r\nx-tessora-bridge-token: t0ken\r\n"
      "Content-Length: 2\r\n\r\n{}";
  // No token, so this one is refused with 403; the connection must survive it.
  const std::string refused = "POST /ipc/shell.test.count HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string preflight =
      "OPTIONS /ipc/shell.test.count HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:4173\r\n\r\n";
  // Rounds of requests on the one connection, some sent in one write: answered in order, none closes it.
  struct Round {
    std::string requests;
    std::vector<std::string> starts;
  };
  // The second round puts four requests into a single write, so the bridge reads the start of a
  // later request along with an earlier one and must keep those bytes. The third round shows that
  // the connection is still usable afterwards.
  const std::vector<Round> rounds = {
      {call, {"HTTP/1.1 200"}},
      {call + refused + preflight + call, {"HTTP/1.1 200", "HTTP/1.1 403", "HTTP/1.1 204", "HTTP/1.1 200"}},
      {call, {"HTTP/1.1 200"}},
  };
  for (const Round& round : rounds) {
    // With MSG_NOSIGNAL a connection closed by the bridge makes send fail here, where otherwise
    // SIGPIPE could end the whole process.
    ASSERT_EQ(::send(fd, round.requests.data(), round.requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(round.requests.size()));
    const auto replies = read_replies(fd, round.starts.size());
    ASSERT_EQ(replies.size(), round.starts.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_TRUE(replies[i].starts_with(round.starts[i])) << replies[i];
      EXPECT_EQ(replies[i].find("Connection: close"), std::string::npos) << replies[i];
    }
  }
  // One, two and one successful calls; the refused request and the preflight did not reach the
  // operation.
  EXPECT_EQ(runs->load(), 4);
  ::close(fd);
  bridge.stop();
  bare.workers.join();
  bare.blocking.join();
}

TEST(TestBridge, BoundsRequestHeadsAndConnections) {
  test_support::BareDispatcher bare;
  OperationTable table;
  // Answers the size of the body it received, which shows that a large one arrived whole without
  // sending it back.
  table["shell.test.echo"] = [](const Request& r) { return success_json(std::to_string(r.body.size())); };
  TestBridge bridge(std::make_shared<const Router>(bare.dispatcher, std::move(table)),
                    std::make_shared<EventHub>(), "t0ken");
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();
  support::http::Client client{support::http::ClientOptions{}};
  auto send = [&](std::vector<support::http::Header> headers, std::string_view body = {}) {
    support::http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(*port) + "/ipc/shell.test.echo";
    r.headers = std::move(headers);
    r.headers.push_back({"x-tessora-bridge-token", "t0ken"});
    r.body = support::http::bytes_of(body);
    r.timeout = std::chrono::seconds(30);
    // Returns the raw result without checking it, because for some of the calls below no reply is
    // an acceptable outcome.
    return client.send(r);
  };
  // The head limit holds whatever the body limit is.
  struct Case {
    std::size_t pad;
    int status;
  };
  // The limit lies between 60 and 70 KiB of padding: the first two heads pass, the others get 431.
  for (const Case& c : std::vector<Case>{{1000, 200}, {60 * 1024, 200}, {70 * 1024, 431}, {1 << 20, 431}}) {
    auto reply = send({{"x-pad", std::string(c.pad, 'a')}});
    if (c.status == 431 && !reply) continue;  // the bridge may close before the client finished sending
    ASSERT_TRUE(reply) << c.pad;
    EXPECT_EQ(reply->status, c.status) << c.pad;
  }
  // 3145733 bytes, far beyond what a head may hold, and still accepted: the two limits are
  // separate.
  const std::string body(3 * 1024 * 1024 + 5, 'b');
  auto big = send({}, body);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text(), std::to_string(body.size()));

  // Connections past the bound are closed at once; the bridge goes on serving once places are free.
  std::vector<int> idle;
  // 80 connections that send nothing. Connecting works even past the bound, since the system
  // completes the handshake before the bridge decides, so the refusal shows only as a close.
  for (int i = 0; i < 80; ++i) idle.push_back(connect_to(*port));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // The last ones are refused (the first 64 are served, one of them perhaps the client's own).
  for (std::size_t i = 70; i < idle.size(); ++i)
    EXPECT_TRUE(closed_by_peer(idle[i], std::chrono::seconds(30))) << i;
  for (int fd : idle) ::close(fd);
  bool served = false;
  // Places come free when the bridge notices the closes, which takes an unknown time, so the
  // request is repeated until it is served or a minute has passed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!served && std::chrono::steady_clock::now() < give_up) {
    auto reply = send({});
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  bridge.stop();
  bare.workers.join();
  bare.blocking.join();
}

TEST(TestBridge, TokenAndOriginChecks) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  // An empty token, a prefix, a wrong letter, an extra letter and another case: only the exact
  // token matches.
  for (std::string_view wrong : {"", "ab", "abd", "abcd", "ABC"})
    EXPECT_FALSE(token_matches(wrong, "abc")) << wrong;
  // With no token configured nothing may pass, not even an equally empty one.
  EXPECT_FALSE(token_matches("", ""));
  for (std::string_view ok :
       {"http://127.0.0.1", "http://127.0.0.1:5173", "http://localhost:80", "http://[::1]:9"}) {
    EXPECT_TRUE(is_loopback_origin(ok)) << ok;
  }
  for (std::string_view no : {"http://127.0.0.1.evil.example", "https://localhost",
                              "http://localhost:", "null", "http://localhost:12a", "http://evil.example"}) {
    EXPECT_FALSE(is_loopback_origin(no)) << no;
  }
}

// A burst waits in the listener's queue: an answer of the stream takes what is queued, in order, up to
// kEventsPerMessage.
TEST(TestBridge, AnAnswerOfTheStreamCarriesTheEventsQueuedInOrder) {
  EventHub hub;
  // Registered before the first emit, so the whole burst is queued for it.
  auto listener = hub.listen();
  // Two and a half messages' worth, which gives two full batches and one half batch.
  const int burst = static_cast<int>(kEventsPerMessage * 2 + kEventsPerMessage / 2);
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(hub.emit("upload-event", std::to_string(i)));
  std::vector<std::size_t> sizes;
  std::vector<std::string> all;
  for (;;) {
    // With a wait of zero an empty batch means the queue is drained, and that ends the loop.
    auto batch = listener->next_batch(std::chrono::milliseconds(0), kEventsPerMessage);
    if (batch.empty()) break;
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kEventsPerMessage, kEventsPerMessage, kEventsPerMessage / 2}));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(burst));
  for (int i = 0; i < burst; ++i)
    EXPECT_EQ(all[i], "{\"event\":\"upload-event\",\"payload\":" + std::to_string(i) + "}");
  // A single event is passed through unchanged; commas go between events, with no brackets around
  // them.
  EXPECT_EQ(join_events({all[0]}), all[0]);
  EXPECT_EQ(join_events({all[0], all[1]}), all[0] + "," + all[1]);
  // A listener that waits gets the event that comes meanwhile.
  auto later =
      std::async(std::launch::async, [&] { return listener->next_batch(std::chrono::seconds(5), 10); });
  // Gives the other thread time to start waiting. Should it be slower, the event is simply queued
  // and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(hub.emit("upload-event", "7"));
  EXPECT_EQ(later.get(), (std::vector<std::string>{"{\"event\":\"upload-event\",\"payload\":7}"}));
  // Gathering, it also takes those that follow the first within the time given.
  auto gathered = std::async(std::launch::async, [&] {
    // The arguments are the wait for the first event, the most events to take, and the time to go
    // on gathering after the first. Without the last, the answer could leave with event 8 alone.
    return listener->next_batch(std::chrono::seconds(5), 2, std::chrono::seconds(5));
  });
  ASSERT_TRUE(hub.emit("upload-event", "8"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(hub.emit("upload-event", "9"));
  EXPECT_EQ(gathered.get(), (std::vector<std::string>{"{\"event\":\"upload-event\",\"payload\":8}",
                                                      "{\"event\":\"upload-event\",\"payload\":9}"}));
  hub.unlisten(listener);
}

// The page asks for its stream's events: the first answer registers the stream at once, later ones carry
// what came since, in order and kEventsPerMessage at most; a request waits for the next event.
TEST(TestBridge, TheEventStreamAnswersWhatCameSinceTheLastAnswer) {
  test_support::BareDispatcher bare;
  auto hub = std::make_shared<EventHub>();
  // The operation table is empty: the event stream is served by the bridge itself, not through an
  // operation.
  TestBridge bridge(std::make_shared<const Router>(bare.dispatcher, OperationTable{}), hub, "t0ken");
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();
  support::http::Client client{support::http::ClientOptions{}};
  auto next = [&](std::string_view query) {
    support::http::Request r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(*port) + "/events/next" + std::string(query);
    r.headers = {{"x-tessora-bridge-token", "t0ken"}};
    r.timeout = std::chrono::seconds(20);
    auto reply = client.send(r);
    EXPECT_TRUE(reply);
    return reply ? *reply : support::http::Response{};
  };
  const auto first = std::chrono::steady_clock::now();
  auto registered = next("?stream=page-1");
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.text(), "[]");
  // The first request must not wait for an event. The page needs to know that its stream exists
  // before it starts anything whose events it wants to see.
  EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(5));
  // Three more than one answer may carry, so the burst takes two answers, the second with three
  // events.
  const auto burst = kEventsPerMessage + 3;
  for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(hub->emit("upload-event", std::to_string(i)));
  std::string expected_first, expected_second;
  for (std::size_t i = 0; i < burst; ++i) {
    // Builds both expected texts in one pass, the first kEventsPerMessage events in one and the
    // rest in the other.
    std::string& into = i < kEventsPerMessage ? expected_first : expected_second;
    if (!into.empty()) into += ',';
    into += "{\"event\":\"upload-event\",\"payload\":" + std::to_string(i) + "}";
  }
  // The events were emitted while no request was open, so they must have been kept for the stream
  // between its requests.
  EXPECT_EQ(next("?stream=page-1").text(), "[" + expected_first + "]");
  EXPECT_EQ(next("?stream=page-1").text(), "[" + expected_second + "]");
  // A request waits for the event to come.
  auto waiting = std::async(std::launch::async, [&] { return next("?stream=page-1"); });
  // Time for the request to reach the bridge and wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The payload is JSON text placed into the event as it is, so a string brings its own quotes.
  ASSERT_TRUE(hub->emit("upload-event", "\"late\""));
  EXPECT_EQ(waiting.get().text(), "[{\"event\":\"upload-event\",\"payload\":\"late\"}]");
  // The id decodes to one with a space in it, which is refused; a request that names no stream is
  // refused as well.
  EXPECT_EQ(next("?stream=bad%20id").status, 400);
  EXPECT_EQ(next("").status, 400);
  bridge.stop();
  bare.workers.join();
  bare.blocking.join();
}

}  // namespace
}  // namespace tessora::shell::bridge
