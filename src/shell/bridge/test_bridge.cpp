#include "shell/bridge/test_bridge.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include <openssl/crypto.h>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "shell/bridge/bridge_socket.hpp"
#include "shell/bridge/websocket.hpp"
#include "support/http.hpp"

namespace tessora::shell::bridge {

namespace {

using asio::ip::tcp;

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = commands::kMaxRequestBytes;
// Connections served at once; more are closed at once, before any thread is started for them.
constexpr int kMaxConnections = 64;
// A connection that sends no whole request head for this long is closed (it holds one of the places).
constexpr int kHeadSeconds = 10;
// How often the accept thread looks whether the bridge is stopping.
constexpr int kAcceptWakeMs = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The value of `name` in the query text `query` ("a=1&b=2"), percent-decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return support::http::percent_decode(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A stream id as the page makes it: 1 to 64 of [0-9A-Za-z_-].
bool is_stream_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
             std::string_view::npos;
}

// A stream no page asked for its events for this long is ended (its page is gone).
constexpr auto kStreamIdle = std::chrono::seconds(60);
// How long a request for events waits for one (then kEventsGather for more to come with it): a stream of a
// few events a second asks for each (every request costs the page's main thread its own work in the browser).
constexpr auto kEventsWait = std::chrono::seconds(15);

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

const std::string* header(const HttpRequest& r, std::string_view name) {
  auto it = r.headers.find(std::string(name));
  return it == r.headers.end() ? nullptr : &it->second;
}

}  // namespace

std::string join_events(const std::vector<std::string>& events) {
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += events[i];
  }
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  // Compare over the expected length whatever was given, so the time says nothing about the content.
  std::string padded(expected.size(), '\0');
  std::copy_n(given.begin(), std::min(given.size(), expected.size()), padded.begin());
  const bool same = CRYPTO_memcmp(padded.data(), expected.data(), expected.size()) == 0;
  return same && given.size() == expected.size();
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(host)) continue;
    std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

struct TestBridge::Impl : std::enable_shared_from_this<TestBridge::Impl> {
  std::shared_ptr<const Router> router;
  std::shared_ptr<EventHub> hub;
  std::string token;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  std::atomic<int> connections{0};

  // The event streams by the id their page gave, each with the last time it was asked.
  struct Stream {
    std::shared_ptr<EventHub::Listener> listener;
    std::chrono::steady_clock::time_point asked;
  };
  std::mutex streams_mutex;
  std::map<std::string, Stream> streams;

  // The listener of stream `id`, made when new (then `fresh`); streams left unasked for kStreamIdle end.
  std::shared_ptr<EventHub::Listener> stream_of(const std::string& id, bool& fresh) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(streams_mutex);
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->first != id && now - it->second.asked > kStreamIdle) {
        hub->unlisten(it->second.listener);
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
    auto& stream = streams[id];
    fresh = stream.listener == nullptr;
    if (fresh) stream.listener = hub->listen();
    stream.asked = now;
    return stream.listener;
  }

  // Accepts until `stopping`, which it looks at every kAcceptWakeMs: only this thread touches the acceptor
  // until stop() has joined it.
  void accept_loop() {
    asio::error_code ec;
    acceptor->non_blocking(true, ec);
    while (!stopping) {
      pollfd p{acceptor->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, kAcceptWakeMs) <= 0) continue;
      auto socket = std::make_shared<tcp::socket>(io);
      acceptor->accept(*socket, ec);
      if (ec) continue;
      socket->non_blocking(false, ec);
      if (connections.fetch_add(1) >= kMaxConnections) {
        connections.fetch_sub(1);
        socket->close(ec);
        continue;
      }
      // Each reply and event goes out whole as it is written, not held back until the peer acknowledges
      // the previous one (Nagle), which a peer that only reads (the event stream) does late.
      socket->set_option(tcp::no_delay(true), ec);
      try {
        std::thread([self = shared_from_this(), socket] {
          self->serve(socket);
          self->connections.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this connection is refused, the bridge goes on.
        connections.fetch_sub(1);
        socket->close(ec);
      }
    }
  }

  std::string cors_headers(const HttpRequest& r) const {
    const std::string* origin = header(r, "origin");
    if (origin == nullptr || !is_loopback_origin(*origin)) return {};
    std::string out = "Access-Control-Allow-Origin: " + *origin + "\r\nVary: Origin\r\n";
    out += "Access-Control-Expose-Headers: Content-Type\r\n";
    return out;
  }

  static void write_all(tcp::socket& socket, const std::string& data, asio::error_code& ec) {
    asio::write(socket, asio::buffer(data), ec);
  }

  void respond(tcp::socket& socket, const HttpRequest& r, int status, std::string_view reason,
               std::string_view type, const std::string& body, std::string extra,
               asio::error_code& ec) const {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    head += cors_headers(r) + extra;
    if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    write_all(socket, head + body, ec);
  }

  // Waits until the socket has bytes (or its end) to read; false when `deadline` passed first.
  static bool wait_readable(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket.native_handle(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  enum class Head { Read, Closed, TooLarge };

  // Reads until the end of a request head, which must come whole within kHeadSeconds and kHeadLimit bytes;
  // `head_size` is its length with the blank line.
  static Head read_head(tcp::socket& socket, asio::streambuf& buffer, std::size_t& head_size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHeadSeconds);
    std::size_t searched = 0;
    while (true) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const auto end = have.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
          end != std::string_view::npos) {
        head_size = end + 4;
        return head_size > kHeadLimit ? Head::TooLarge : Head::Read;
      }
      searched = have.size();
      if (have.size() >= kHeadLimit) return Head::TooLarge;
      if (!wait_readable(socket, deadline)) return Head::Closed;
      asio::error_code ec;
      const std::size_t n =
          socket.read_some(buffer.prepare(std::min<std::size_t>(16384, kHeadLimit - have.size())), ec);
      if (ec || n == 0) return Head::Closed;
      buffer.commit(n);
    }
  }

  // Reads one request; false at the end of the connection or on a malformed or oversized request (answered).
  // The body is read only once `ticket` holds the request's share of the budget: while the requests being
  // served hold it all, this connection waits unread.
  bool read_request(tcp::socket& socket, asio::streambuf& buffer, HttpRequest& r,
                    commands::RequestBudget::Ticket& ticket) {
    asio::error_code ec;
    std::size_t head_size = 0;
    const Head head_read = read_head(socket, buffer, head_size);
    if (head_read != Head::Read) {
      if (head_read == Head::TooLarge) plain(socket, r, 431, "Request Header Fields Too Large");
      return false;
    }
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    std::string version;
    first >> r.method >> r.target >> version;
    if (r.method.empty() || r.target.empty() || !version.starts_with("HTTP/1.")) {
      plain(socket, r, 400, "Bad Request");
      return false;
    }
    while (std::getline(lines, line) && line != "\r" && !line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    if (header(r, "transfer-encoding") != nullptr) {
      plain(socket, r, 411, "Length Required");
      return false;
    }
    std::size_t length = 0;
    if (const std::string* cl = header(r, "content-length")) {
      auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (e != std::errc() || p != cl->data() + cl->size()) {
        plain(socket, r, 400, "Bad Request");
        return false;
      }
    }
    if (length > kBodyLimit) {
      plain(socket, r, 413, "Content Too Large");
      return false;
    }
    ticket = router->budget()->acquire(head_size + length);
    const std::size_t have = std::min(buffer.size(), length);
    r.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + have);
    buffer.consume(have);
    for (std::size_t at = r.body.size(); at < length;) {
      r.body.resize(length);
      // Each part of the body within kHeadSeconds of the last one.
      if (!wait_readable(socket, std::chrono::steady_clock::now() + std::chrono::seconds(kHeadSeconds))) {
        return false;
      }
      const std::size_t n = socket.read_some(asio::buffer(r.body.data() + at, length - at), ec);
      if (ec || n == 0) return false;
      at += n;
    }
    return true;
  }

  void plain(tcp::socket& socket, const HttpRequest& r, int status, std::string_view reason) const {
    asio::error_code ec;
    respond(socket, r, status, reason, "text/plain; charset=utf-8", std::string(reason),
            "Connection: close\r\n", ec);
  }

  bool authorised(const HttpRequest& r, std::string_view query_token) const {
    if (const std::string* given = header(r, kTokenHeader)) return token_matches(*given, token);
    return !query_token.empty() && token_matches(query_token, token);
  }

  // True for a WebSocket handshake the bridge takes: a GET asking for an upgrade to version 13 with a key.
  static bool is_upgrade(const HttpRequest& r) {
    const std::string* upgrade = header(r, "upgrade");
    const std::string* connection = header(r, "connection");
    const std::string* version = header(r, "sec-websocket-version");
    const std::string* key = header(r, "sec-websocket-key");
    return r.method == "GET" && upgrade != nullptr && lower(*upgrade) == "websocket" &&
           connection != nullptr && lower(*connection).find("upgrade") != std::string::npos &&
           version != nullptr && *version == "13" && key != nullptr && !key->empty();
  }

  void serve(const std::shared_ptr<tcp::socket>& shared) {
    tcp::socket& socket = *shared;
    // Holds a request head (and what follows it in the same reads); bodies are read into the request.
    asio::streambuf buffer(kHeadLimit);
    while (!stopping) {
      HttpRequest r;
      commands::RequestBudget::Ticket ticket;
      if (!read_request(socket, buffer, r, ticket)) return;
      asio::error_code ec;
      if (r.method == "OPTIONS") {
        std::string extra =
            "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 600\r\n";
        if (const std::string* asked = header(r, "access-control-request-headers")) {
          extra += "Access-Control-Allow-Headers: " + *asked + "\r\n";
        }
        respond(socket, r, 204, "No Content", "", "", extra, ec);
        if (ec) return;
        continue;
      }
      std::string path = r.target;
      std::string query;
      if (const auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
      }
      std::string query_token;
      if (query.starts_with("token="))
        query_token = support::http::percent_decode(query.substr(6)).value_or("");
      if (!authorised(r, query_token)) {
        respond(socket, r, 403, "Forbidden", "text/plain; charset=utf-8", "forbidden", "", ec);
        if (ec) return;
        continue;
      }
      if (path == "/socket") {
        ticket.release();
        // A page elsewhere may open a socket to any address: only the pages of this machine are answered.
        if (const std::string* origin = header(r, "origin");
            origin != nullptr && !is_loopback_origin(*origin)) {
          respond(socket, r, 403, "Forbidden", "text/plain; charset=utf-8", "forbidden origin",
                  "Connection: close\r\n", ec);
          return;
        }
        if (!is_upgrade(r)) {
          respond(socket, r, 400, "Bad Request", "text/plain; charset=utf-8", "not a WebSocket handshake",
                  "Connection: close\r\n", ec);
          return;
        }
        serve_socket(shared, websocket::accept_key(*header(r, "sec-websocket-key")), router, hub,
                     SocketLimits{kHeadLimit + kBodyLimit}, stopping);
        return;
      }
      if (r.method == "GET" && path == "/events/next") {
        ticket.release();
        const auto id = query_value(query, "stream");
        if (!id || !is_stream_id(*id)) {
          respond(socket, r, 400, "Bad Request", "text/plain; charset=utf-8", "bad stream", "", ec);
          if (ec) return;
          continue;
        }
        bool fresh = false;
        auto listener = stream_of(*id, fresh);
        // A new stream's first answer comes at once: from then on no event is missed.
        auto events = fresh ? std::vector<std::string>{}
                            : listener->next_batch(kEventsWait, kEventsPerMessage, kEventsGather);
        respond(socket, r, 200, "OK", "application/json", "[" + join_events(events) + "]",
                "Cache-Control: no-store\r\n", ec);
        if (ec) return;
        continue;
      }
      if (r.method != "POST" || !path.starts_with("/ipc/")) {
        respond(socket, r, 404, "Not Found", "text/plain; charset=utf-8", "not found", "", ec);
        if (ec) return;
        continue;
      }
      auto name = support::http::percent_decode(path.substr(5));
      if (!name || name->empty()) {
        respond(socket, r, 400, "Bad Request", "text/plain; charset=utf-8", "bad name", "", ec);
        if (ec) return;
        continue;
      }
      Request call{*name, r.headers, r.body};
      call.headers.erase(std::string(kTokenHeader));
      const Reply reply = router->call(call);
      respond(socket, r, reply.status, reply.status == 200 ? "OK" : "Bad Request", reply.content_type,
              reply.body, "", ec);
      if (ec) return;
    }
  }
};

TestBridge::TestBridge(std::shared_ptr<const Router> router, std::shared_ptr<EventHub> hub, std::string token)
    : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
  impl_->hub = std::move(hub);
  impl_->token = std::move(token);
}

TestBridge::~TestBridge() {
  stop();
}

std::expected<std::uint16_t, std::string> TestBridge::start(std::uint16_t port) {
  try {
    impl_->acceptor = std::make_unique<tcp::acceptor>(
        impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), /*reuse_address=*/true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " +
                           e.what());
  }
  const auto bound = impl_->acceptor->local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_] { impl->accept_loop(); });
  return bound;
}

void TestBridge::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // The accept thread sees `stopping` within kAcceptWakeMs; the acceptor is closed once it is gone.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  asio::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->hub->close();
}

}  // namespace tessora::shell::bridge

#endif
