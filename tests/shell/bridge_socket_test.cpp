// The test bridge's WebSocket over a real connection: the handshake, calls answered as they end, the
// events as the page asks for them, and the handshakes and messages it refuses. Also the frame codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "router_fixture.hpp"
#include "shell/bridge/bridge_socket.hpp"
#include "shell/bridge/test_bridge.hpp"
#include "shell/bridge/websocket.hpp"

namespace tessora::shell::bridge {
namespace {

using websocket::Opcode;

// FIN and mask bits are dropped on reading, so a test that looks at a Frame sees just the kind and
// the bytes.
struct Frame {
  Opcode opcode;
  std::string payload;
};

// A page's end of the socket, by hand: masked frames out, the bridge's frames in.
class Page {
 public:
  // A constructor cannot use ASSERT, so a failed connect is kept in connected_ for the test to
  // check.
  explicit Page(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Page() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Sends the upgrade request and returns the answer's head (empty when none came).
  std::string upgrade(std::string_view query, std::string_view origin = "http://127.0.0.1:4173",
                      std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
    // The query is pasted in as given, so the caller supplies the question mark too.
    std::string request = "GET /socket" + std::string(query) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    // An empty key or origin leaves its header out altogether, which is how the tests make a
    // handshake without one.
    if (!key.empty()) request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
    send_bytes(request + "\r\n");
    while (true) {
      if (const auto end = have_.find("\r\n\r\n"); end != std::string::npos) {
        // The 4 keeps the blank line in the head, so the last header still ends in CRLF for tests
        // that search for it. Bytes after it stay in have_, because the first frames can arrive in
        // the same read.
        std::string head = have_.substr(0, end + 4);
        have_.erase(0, end + 4);
        return head;
      }
      if (!read_more()) return {};
    }
  }

  // The defaults make a proper page frame; masked and fin can be switched off to build one that
  // breaks the protocol.
  void send_frame(Opcode opcode, std::string_view payload, bool masked = true, bool fin = true) {
    std::string out;
    // The top bit is FIN and the low four bits the opcode, so a final Binary frame starts with
    // 0x82.
    out += static_cast<char>((fin ? 0x80 : 0) | static_cast<int>(opcode));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      out += static_cast<char>(mask_bit | payload.size());
    } else {
      out += static_cast<char>(mask_bit | 127);
      // Most significant byte first: a size of 65536 goes out as 00 00 00 00 00 01 00 00.
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    // A fixed key keeps the bytes on the wire the same in each run. The payload is XORed with it
    // in turn, starting again at each fourth byte: 'a' (0x61) at index 0 becomes 0x73.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    send_bytes(out);
  }

  void send_message(std::string_view head, std::string_view body = {}) {
    send_frame(Opcode::Binary, encode_message(head, body));
  }

  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. ASSERT returns from this function alone, so the caller carries on
  // after a failure.
  void send_bytes(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame of the bridge; none when the connection ended or nothing came for 30 s.
  std::optional<Frame> next() {
    // Buffered bytes are tried before the socket is read, since one read may bring several frames.
    // Waiting first could stall on a frame that is already here.
    while (true) {
      if (have_.size() >= 2) {
        // The mask bit is cut off and no key is looked for: frames from the server's side come
        // unmasked, so the payload follows the length directly.
        const auto b1 = static_cast<std::uint8_t>(have_[1]) & 0x7F;
        std::size_t at = 2;
        std::uint64_t size = b1;
        if (b1 >= 126) {
          const std::size_t width = b1 == 126 ? 2 : 8;
          // With the length bytes incomplete, size stays 126 or 127 and the check below cannot
          // pass. With 3 bytes here and width 2, at becomes 4 and 3 >= 130 fails, so more is read.
          if (have_.size() >= at + width) {
            size = 0;
            for (std::size_t i = 0; i < width; ++i)
              size = (size << 8) | static_cast<std::uint8_t>(have_[at + i]);
          }
          at += width;
        }
        if (have_.size() >= at + size) {
          Frame frame{static_cast<Opcode>(static_cast<std::uint8_t>(have_[0]) & 0x0F),
                      have_.substr(at, size)};
          // Just this frame is removed; what follows it waits for the next call.
          have_.erase(0, at + size);
          return frame;
        }
      }
      if (!read_more()) return std::nullopt;
    }
  }

  // The next message's head and body (frames other than binary ones fail the test).
  std::optional<SocketMessage> next_message() {
    // Goes through next(), so a Close or Pong is consumed here as well and then reported as a
    // failure. The result is empty both when no frame came and when the payload does not decode.
    auto frame = next();
    if (!frame) return std::nullopt;
    EXPECT_EQ(frame->opcode, Opcode::Binary);
    auto message = decode_message(frame->payload);
    EXPECT_TRUE(message) << (message ? "" : message.error());
    return message ? std::optional(*message) : std::nullopt;
  }

  bool connected() const { return connected_; }

 private:
  // Adds one read's worth to have_. A timeout, a poll error, a receive error and an orderly end
  // all come back as false, so callers cannot tell them apart.
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    // The poll bounds the wait; a bare recv on this blocking socket could hang the whole run.
    if (::poll(&p, 1, 30000) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    have_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  // Bytes received but not yet consumed, shared by upgrade() and next(). Both take from the front,
  // so the order of the stream is kept.
  std::string have_;
};

// The code is the first two payload bytes, high byte first: 03 E8 gives 1000. The unsigned casts
// keep a byte such as E8 from being sign-extended. A payload too short to hold a code gives 0.
std::uint16_t close_code(const Frame& frame) {
  if (frame.payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                    static_cast<std::uint8_t>(frame.payload[1]));
}

// A running bridge with its dispatcher and event hub. The bridge is declared after both, so it is
// destroyed before them.
struct SocketBridge {
  test_support::BareDispatcher bare;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::optional<TestBridge> bridge;
  std::uint16_t port = 0;

  explicit SocketBridge(OperationTable table) {
    // The token given here is the one the tests must put in the query. The table is moved into the
    // router, so all operations have to be registered beforehand.
    bridge.emplace(std::make_shared<const Router>(bare.dispatcher, std::move(table)), hub, "t0ken");
    auto started = bridge->start(0);
    EXPECT_TRUE(started) << started.error();
    // Pages connect to the port that start() reports, not to the 0 passed in. After a failed start
    // the port stays 0 and the failure is already recorded.
    port = started.value_or(0);
  }
  ~SocketBridge() {
    // The bridge is stopped before the two pools are joined, and all of this happens before the
    // members are destroyed.
    bridge->stop();
    bare.workers.join();
    bare.blocking.join();
  }
};

TEST(BridgeSocketConcurrencyTest, CarriesThePagesCallsAnsweredAsTheyEndAndItsEventsAsAskedFor) {
  // The slow call ends when the test sets this promise, so the order of answers does not hang on
  // sleeps. The future is shared because the handler captures it by copy, which a plain future
  // does not allow.
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  OperationTable table;
  table["shell.test.slow"] = [gone](const Request&) {
    gone.wait();
    return success_json("\"slow\"");
  };
  // Echoes what the handler received. The page sends the header as "Path" and it is looked up as
  // "path", so the spelling in the message must not matter; at() would throw if it did.
  table["shell.test.echo"] = [](const Request& r) {
    Reply reply;
    reply.content_type = std::string(kBytesType);
    reply.body = r.headers.at("content-type") + "|" + r.headers.at("path") + "|" + r.body;
    return reply;
  };
  table["shell.test.fail"] = [](const Request&) { return failure_text("no such thing"); };
  SocketBridge bridge(std::move(table));
  Page page(bridge.port);
  ASSERT_TRUE(page.connected());
  const std::string head = page.upgrade("?token=t0ken");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // The key and answer of RFC 6455's own example.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;

  // Events kept from the handshake on, answered once asked for, kEventsPerMessage at most an answer.
  const std::size_t burst = kEventsPerMessage + 3;
  // Three more than one answer may hold, so the first request for events leaves exactly three for
  // the second. Each payload is a bare number, which is valid JSON.
  for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(bridge.hub->emit("upload-event", std::to_string(i)));

  // The slow call does not hold back the ones after it.
  page.send_message(R"({"call":1,"name":"shell.test.slow","headers":{"Content-Type":"application/json"}})",
                    "{}");
  // The body's length is given explicitly because it starts with a NUL, which would otherwise end
  // the string. It and the 0xFF byte check that bodies pass as raw bytes, and the path checks that
  // %20 is not decoded.
  page.send_message(
      R"({"call":2,"name":"shell.test.echo","headers":{"content-type":"application/octet-stream","Path":"/a%20b"}})",
      std::string("\0\xff raw", 6));
  page.send_message(R"({"call":3,"name":"shell.test.fail","headers":{"content-type":"application/json"}})",
                    "{}");
  auto second = page.next_message();
  auto third = page.next_message();
  ASSERT_TRUE(second && third);
  // Calls 2 and 3 may end in either order, so the answers are sorted by number. Call 1 cannot be
  // among them, as its handler is still waiting.
  if (second->head.find("\"reply\":3") != std::string::npos) std::swap(second, third);
  EXPECT_EQ(second->head, R"({"reply":2,"status":200,"type":"application/octet-stream"})");
  EXPECT_EQ(second->body, "application/octet-stream|/a%20b|" + std::string("\0\xff raw", 6));
  EXPECT_EQ(third->head, R"({"reply":3,"status":400,"type":"application/json"})");
  EXPECT_EQ(third->body, "\"no such thing\"");

  // The events were emitted before the calls, yet the two reads above had to bring replies: events
  // wait until the page asks.
  page.send_message(R"({"events":"next"})");
  auto events = page.next_message();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->head, R"({"events":)" + std::to_string(kEventsPerMessage) + "}");
  std::string expected;
  // Builds the oldest events in order, joined by commas:
  // {"event":"upload-event","payload":0},{"event":"upload-event","payload":1} and so on.
  for (std::size_t i = 0; i < kEventsPerMessage; ++i) {
    expected +=
        (i == 0 ? "" : ",") + std::string(R"({"event":"upload-event","payload":)") + std::to_string(i) + "}";
  }
  EXPECT_EQ(events->body, "[" + expected + "]");

  // From here on the slow handler can return, so the next message has to be the answer to call 1.
  go.set_value();
  auto first = page.next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->head, R"({"reply":1,"status":200,"type":"application/json"})");
  EXPECT_EQ(first->body, "\"slow\"");

  page.send_frame(Opcode::Ping, "hi");
  // Read with next(), because next_message() fails on anything but a Binary frame.
  auto pong = page.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, Opcode::Pong);
  EXPECT_EQ(pong->payload, "hi");

  page.send_message(R"({"events":"next"})");
  auto rest = page.next_message();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->head, R"({"events":3})");
  // The bridge must answer the close with the same code and then end the connection, after which
  // nothing more can be read.
  page.send_frame(Opcode::Close, websocket::close_payload(1000, ""));
  auto closed = page.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->opcode, Opcode::Close);
  EXPECT_EQ(close_code(*closed), 1000);
  EXPECT_FALSE(page.next());
}

TEST(BridgeSocket, RefusesForeignHandshakesAndMalformedMessages) {
  SocketBridge bridge(OperationTable{});
  struct Handshake {
    std::string query, origin, key, status;
  };
  // Each refused row departs from a valid handshake in one point: no token, a token one letter
  // short, a foreign origin, no key. The last row shows that a missing Origin header is accepted,
  // unlike a foreign one.
  for (const Handshake& c : std::vector<Handshake>{
           {"", "http://127.0.0.1:4173", "dGhlIHNhbXBsZSBub25jZQ==", "403"},
           {"?token=t0ke", "http://127.0.0.1:4173", "dGhlIHNhbXBsZSBub25jZQ==", "403"},
           {"?token=t0ken", "https://example.com", "dGhlIHNhbXBsZSBub25jZQ==", "403"},
           {"?token=t0ken", "http://127.0.0.1:4173", "", "400"},
           {"?token=t0ken", "", "dGhlIHNhbXBsZSBub25jZQ==", "101"},
       }) {
    Page page(bridge.port);
    EXPECT_TRUE(page.upgrade(c.query, c.origin, c.key).starts_with("HTTP/1.1 " + c.status))
        << c.query << " " << c.origin << " " << c.key;
  }

  // One way to break the protocol: its name for failure messages, the action that sends it, and
  // the close code it must bring.
  struct Bad {
    std::string what;
    std::function<void(Page&)> send;
    std::uint16_t code;
  };
  // Each row runs on a fresh, upgraded connection, because the bridge closes it afterwards. In the
  // row with the overlong head, the leading bytes 00 00 01 00 claim far more than the two bytes
  // that follow.
  for (const Bad& c : std::vector<Bad>{
           {"an unmasked frame",
            [](Page& p) { p.send_frame(Opcode::Binary, encode_message("{}", ""), false); },
            websocket::kProtocolError},
           {"a text message", [](Page& p) { p.send_frame(Opcode::Text, "{}"); }, websocket::kProtocolError},
           {"a stray continuation", [](Page& p) { p.send_frame(Opcode::Continuation, "x"); },
            websocket::kProtocolError},
           {"a head that is not JSON", [](Page& p) { p.send_message("{nope"); }, websocket::kProtocolError},
           {"a head longer than the message",
            [](Page& p) { p.send_frame(Opcode::Binary, std::string("\0\0\1\0{}", 6)); },
            websocket::kProtocolError},
           {"a call without a name", [](Page& p) { p.send_message(R"({"call":1})"); },
            websocket::kProtocolError},
           {"a message over the limit",
            [](Page& p) {
              // A final Binary frame, masked, with a 64-bit length of 2^40, written as 00 00 01 00
              // 00 00 00 00. After the key "abcd" no payload follows, so the bridge has to refuse
              // on the head alone instead of waiting for the rest.
              std::string head = "\x82\xff";
              for (int shift = 56; shift >= 0; shift -= 8)
                head += static_cast<char>(((std::uint64_t{1} << 40) >> shift) & 0xFF);
              p.send_bytes(head + "abcd");
            },
            websocket::kTooLarge},
       }) {
    Page page(bridge.port);
    ASSERT_TRUE(page.upgrade("?token=t0ken").starts_with("HTTP/1.1 101")) << c.what;
    c.send(page);
    auto frame = page.next();
    ASSERT_TRUE(frame) << c.what;
    EXPECT_EQ(frame->opcode, Opcode::Close) << c.what;
    EXPECT_EQ(close_code(*frame), c.code) << c.what;
    EXPECT_FALSE(page.next()) << c.what << ": the connection stays open";
  }
}

// The sizes sit on both sides of each change of length form: 125 is the last to fit the second
// byte, 126 to 65535 take two more bytes, and 65536 is the first to need eight.
TEST(WebSocketFrames, HeadsAreReadOnlyWholeAndFramesCarryEveryLength) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    const std::string payload(size, 'x');
    const std::string out = websocket::frame(Opcode::Binary, payload);
    ASSERT_TRUE(out.ends_with(payload)) << size;
    const std::size_t head_size = out.size() - size;
    EXPECT_EQ(head_size, size < 126 ? 2u : size <= 65535 ? 4u : 10u) << size;
    // The same head masked, as a page sends it, reads back only once it is whole.
    std::string masked = out.substr(0, head_size);
    // Sets the mask bit beside the length, so 125 (0x7D) becomes 0xFD. The four key bytes appended
    // next then belong to the head.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked += "abcd";
    for (std::size_t cut = 0; cut < masked.size(); ++cut) {
      // Two layers of result: an error means a refused head, while success with nothing inside
      // means more bytes are needed. Each cut short of the whole must give the latter. The limit
      // of 1048576 lies above all the sizes, so it plays no part.
      auto partial = websocket::read_head(std::string_view(masked).substr(0, cut), 1 << 20);
      ASSERT_TRUE(partial) << size << " " << cut;
      EXPECT_FALSE(*partial) << size << " " << cut;
    }
    auto whole = websocket::read_head(masked, 1 << 20);
    ASSERT_TRUE(whole && *whole) << size;
    EXPECT_EQ((*whole)->payload_size, size);
    // The key counts as part of the head, so a payload of 65536 bytes gives 10 + 4 = 14. The
    // payload itself is absent here and is not needed to read the head.
    EXPECT_EQ((*whole)->head_size, head_size + 4);
    EXPECT_TRUE((*whole)->fin);
  }
  // A ping longer than 125 bytes, a fragmented close and a reserved bit are refused.
  for (const std::string& head :
       {std::string("\x89\xfe\x00\x7e", 4), std::string("\x08\x80", 2), std::string("\xc2\x80", 2)}) {
    // The key completes each head, so the refusal is not for want of bytes. In order: 0x89 with
    // length 126, 0x08 without the FIN bit, and 0xC2, which is 0x82 plus the reserved bit 0x40.
    auto read = websocket::read_head(head + "abcd", 1 << 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, websocket::kProtocolError);
  }
  // A payload unmasked in two reads equals it unmasked at once.
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  std::string whole = "\x73\x56\x35\x1c\x77\x52\x31";
  std::string tail = whole.substr(3);
  websocket::unmask(whole, mask);
  // The 3 is the tail's place in the payload, so unmasking starts at the fourth key byte: 0x1C ^
  // 0x78 is 'd'. Starting at the first key byte would garble it.
  websocket::unmask(tail, mask, 3);
  EXPECT_EQ(whole, "abcdefg");
  EXPECT_EQ(tail, "defg");
}

}  // namespace
}  // namespace tessora::shell::bridge
