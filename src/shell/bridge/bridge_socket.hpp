// The test bridge's WebSocket (GET /socket, upgraded): one page's calls and its events over one
// connection, so the page makes no request per call (a browser driven through DevTools keeps a record of
// each request for the page's whole life). Every message, either way, is one binary message: a 4-byte
// big-endian length, a JSON head of that many bytes, then the body.
//
//   page -> bridge  {"call":<id>,"name":<text>,"headers":{<name>:<text>,...}} + the call's body (the same
//                   headers and body as a POST /ipc/<name>: "content-type" says JSON or raw bytes)
//                   {"events":"next"} without a body: the next events, once there are some
//   bridge -> page  {"reply":<id>,"status":200|400,"type":<content type>} + the reply's body
//                   {"events":<count>} + the JSON list of {event, payload}: those queued since the last
//                   answer, or the first to come with those that follow it within 100 ms,
//                   kEventsPerMessage at most
//
// The events are kept from the handshake on; one answer is out at a time. Calls run as they come, each on
// a thread of its own (kMaxCallsInFlight at most; later messages wait unread), and are answered as they
// end, in any order. A malformed message or frame closes the socket (1002), one larger than the bridge's
// body limit too (1009).
//
// Thread safety: serve_socket() blocks its thread until the socket ends; any number may run at once.
#pragma once

#include "support/build_config.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge/event_hub.hpp"
#include "shell/bridge/router.hpp"

namespace tessora::shell::bridge {

inline constexpr int kMaxCallsInFlight = 64;

// One message's parts.
struct SocketMessage {
  std::string head;  // JSON text
  std::string body;
};

// The message as it is sent: the head's length, the head, the body.
[[nodiscard]] std::string encode_message(std::string_view head, std::string_view body);
// The parts of a message; a failure text when its length does not fit.
[[nodiscard]] std::expected<SocketMessage, std::string> decode_message(std::string_view bytes);

struct SocketLimits {
  std::uint64_t message_bytes = 0;  // a message's head and body together
};

// Answers the upgrade with `accept` (the Sec-WebSocket-Accept value) once the socket's listener of `hub`
// is there, then serves the socket until the page closes it, a message is refused or `stopping` is set.
void serve_socket(const std::shared_ptr<asio::ip::tcp::socket>& socket, std::string_view accept,
                  const std::shared_ptr<const Router>& router, const std::shared_ptr<EventHub>& hub,
                  SocketLimits limits, const std::atomic<bool>& stopping);

}  // namespace tessora::shell::bridge

#endif
