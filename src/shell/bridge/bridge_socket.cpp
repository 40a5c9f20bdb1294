/*
 * Carries router calls and events over one WebSocket connection, in builds with the test hooks on.
 * The thread in serve_socket reads frames, joins them into messages and starts a detached thread
 * per call, while a second thread sends event batches when asked. The threads share a
 * SocketSession: one mutex keeps written frames whole, the other guards the flags and the call
 * count. Calls are answered as they finish, so replies carry the id of their call. On the way out
 * the session is ended first, then the event thread joined, then the listener removed.
 */
#include "shell/bridge/bridge_socket.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge/test_bridge.hpp"
#include "shell/bridge/websocket.hpp"
#include "support/json.hpp"

namespace tessora::shell::bridge {

namespace {

using asio::ip::tcp;

// How often a wait on the socket or the events looks whether the bridge is stopping.
constexpr int kSocketWakeMs = 1000;

// Held by shared_ptr in the reader, the event thread and each call thread, so a call that outlasts
// the connection still finds its socket and mutexes alive.
struct SocketSession {
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<const Router> router;
  std::shared_ptr<EventHub::Listener> listener;

  // Separate from the state mutex, so a write that blocks on a slow peer does not stop other
  // threads from reading or setting the flags.
  std::mutex write_mutex;

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool events_asked = false;
  // Raised by the reader before a call's thread starts and lowered by that thread after its reply,
  // or by the reader if the thread cannot start.
  int calls_in_flight = 0;

  // Sends one message whole; false once the socket failed.
  bool send(websocket::Opcode opcode, std::string_view payload) {
    const std::string bytes = websocket::frame(opcode, payload);
    // Calls, events and control frames are sent from different threads; without this lock the
    // bytes of two frames could mix.
    std::lock_guard lock(write_mutex);
    asio::error_code ec;
    asio::write(*socket, asio::buffer(bytes), ec);
    return !ec;
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so the event thread cannot miss the wake-up between testing the flag
      // and going to sleep.
      ended = true;
    }
    changed.notify_all();
    asio::error_code ec;
    // Writers blocked on a peer that stopped reading fail now.
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  // Answers each ask for events with the next ones, until the session ends.
  void events_loop() {
    while (true) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended || events_asked; });
        if (ended) return;
        // Cleared before the events are gathered, so an ask that comes in meanwhile is kept for
        // another round. Asks that arrive before this point merge into one.
        events_asked = false;
      }
      std::vector<std::string> events;
      // An empty batch is not sent. The wait is cut into short turns because ending the session
      // does not wake the listener, so the flag is looked at between them.
      while (events.empty()) {
        {
          std::lock_guard lock(mutex);
          if (ended) return;
        }
        events =
            listener->next_batch(std::chrono::milliseconds(kSocketWakeMs), kEventsPerMessage, kEventsGather);
      }
      const std::string head = R"({"events":)" + std::to_string(events.size()) + "}";
      if (!send(websocket::Opcode::Binary, encode_message(head, "[" + join_events(events) + "]"))) return;
    }
  }

  void run_call(std::uint64_t id, Request request, std::vector<commands::RequestBudget::Ticket> tickets) {
    const Reply reply = router->call(request);
    json::Writer head;
    head.begin_object().key("reply").number(id).key("status").number(reply.status);
    head.key("type").string(reply.content_type).end_object();
    send(websocket::Opcode::Binary, encode_message(head.str(), reply.body));
    // The budget is given back after the reply is written, so a call counts against it for its
    // whole run.
    tickets.clear();
    {
      std::lock_guard lock(mutex);
      --calls_in_flight;
    }
    // Wakes the reader, which may be waiting for a free call slot.
    changed.notify_all();
  }
};

// The bytes of one socket, read as they are asked for.
class SocketReader {
 public:
  SocketReader(tcp::socket& socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}

  // Until `bytes` holds at least `size` bytes; false at the socket's end or when the bridge stops.
  bool fill(std::size_t size) {
    while (bytes.size() < size) {
      if (stopping_) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      const int n = ::poll(&p, 1, kSocketWakeMs);
      // A timeout or an interrupting signal is no failure; going round again brings the check of
      // the stop flag.
      if (n == 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0) return false;
      char chunk[16384];
      asio::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
      if (ec || got == 0) return false;
      // May bring in more than was asked for. The surplus stays in bytes as the start of the next
      // frame.
      bytes.append(chunk, got);
    }
    return true;
  }

  std::string bytes;

 private:
  tcp::socket& socket_;
  const std::atomic<bool>& stopping_;
};

// The call a message's head asks for: {"call":<id>,"name":<text>,"headers":{...}}.
std::expected<std::pair<std::uint64_t, Request>, std::string> call_of(const json::Value& head,
                                                                      std::string body) {
  const json::Value* id = head.find("call");
  const json::Value* name = head.find("name");
  const json::Value* headers = head.find("headers");
  // Negative and fractional numbers are refused here, since the id is read as unsigned and sent
  // back in the reply.
  if (id == nullptr || id->kind() != json::Kind::Number ||
      id->as_number().type != json::Number::Type::Unsigned) {
    return std::unexpected("a call without an id");
  }
  if (name == nullptr || name->kind() != json::Kind::String || name->as_string().empty()) {
    return std::unexpected("a call without a name");
  }
  Request request{name->as_string(), {}, std::move(body)};
  if (headers != nullptr) {
    if (headers->kind() != json::Kind::Object) return std::unexpected("headers not an object");
    for (const json::Member& m : headers->members()) {
      if (m.value->kind() != json::Kind::String) return std::unexpected("a header value not a text");
      std::string key = m.key;
      // Names are stored in lower case, so "X-Id" and "x-id" share one entry and the later value
      // wins.
      for (auto& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      request.headers[key] = m.value->as_string();
    }
  }
  return std::pair{id->as_number().u, std::move(request)};
}

}  // namespace

std::string encode_message(std::string_view head, std::string_view body) {
  std::string out;
  out.reserve(4 + head.size() + body.size());
  const auto size = static_cast<std::uint32_t>(head.size());
  // Writes the head's length as four bytes, highest first: a head of 300 bytes gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += head;
  out += body;
  return out;
}

std::expected<SocketMessage, std::string> decode_message(std::string_view bytes) {
  if (bytes.size() < 4) return std::unexpected("message shorter than its length");
  std::uint32_t size = 0;
  // The cast to an unsigned byte matters: a char such as 0xFF may be negative and would fill the
  // upper bits with ones.
  for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[i]);
  // The size check above keeps this subtraction from wrapping. A 10-byte message allows a head of
  // up to 6 bytes, which leaves an empty body.
  if (size > bytes.size() - 4) return std::unexpected("head longer than the message");
  return SocketMessage{std::string(bytes.substr(4, size)), std::string(bytes.substr(4 + size))};
}

// Blocks the calling thread until the connection is over. `accept` is the finished value for the
// handshake answer, which must go out before any frame.
void serve_socket(const std::shared_ptr<tcp::socket>& socket, std::string_view accept,
                  const std::shared_ptr<const Router>& router, const std::shared_ptr<EventHub>& hub,
                  SocketLimits limits, const std::atomic<bool>& stopping) {
  auto session = std::make_shared<SocketSession>();
  session->socket = socket;
  session->router = router;
  session->listener = hub->listen();
  std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  upgraded += "Sec-WebSocket-Accept: " + std::string(accept) + "\r\n\r\n";
  asio::error_code ec;
  asio::write(*socket, asio::buffer(upgraded), ec);
  if (ec) {
    // This early way out has no event thread to join, but the listener is already registered and
    // must be removed.
    hub->unlisten(session->listener);
    return;
  }
  std::thread events([session] { session->events_loop(); });

  const auto refuse = [&](std::uint16_t code, std::string_view reason) {
    session->send(websocket::Opcode::Close, websocket::close_payload(code, reason));
  };
  SocketReader reader(*socket, stopping);
  std::string message;
  std::vector<commands::RequestBudget::Ticket> tickets;
  bool in_message = false;
  while (true) {
    if (!reader.fill(2)) break;
    // The part already gathered is taken off the limit, so fragments share one allowance: after
    // 600 of 1000 bytes, 400 are left for the next frame.
    auto head = websocket::read_head(reader.bytes, limits.message_bytes - message.size());
    // An empty value means the head is still incomplete, so one more byte is asked for and the
    // head read again. If the socket ends here, the value stays empty and the check below leaves
    // the loop.
    while (head && !*head) {
      if (!reader.fill(reader.bytes.size() + 1)) break;
      head = websocket::read_head(reader.bytes, limits.message_bytes - message.size());
    }
    if (!head) {
      refuse(head.error().code, head.error().reason);
      break;
    }
    if (!*head) break;
    const websocket::FrameHead frame = **head;
    // Opcodes from 8 up are control frames. They take no ticket and may come between the fragments
    // of a message without touching `message` or `in_message`.
    const bool control = static_cast<std::uint8_t>(frame.opcode) >= 0x8;
    if (!control) {
      // Data waits for its share of the budget of request text in flight before it is read.
      tickets.push_back(router->budget()->acquire(frame.head_size + frame.payload_size));
    }
    if (!reader.fill(frame.head_size + frame.payload_size)) break;
    std::string payload = reader.bytes.substr(frame.head_size, frame.payload_size);
    // Removes exactly this frame; bytes of the next one may already follow it.
    reader.bytes.erase(0, frame.head_size + frame.payload_size);
    websocket::unmask(payload, frame.mask);

    if (frame.opcode == websocket::Opcode::Close) {
      // Echoes the peer's status code, the first two payload bytes, and drops its reason text. An
      // empty payload is answered with an empty one.
      session->send(websocket::Opcode::Close, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
      break;
    }
    if (frame.opcode == websocket::Opcode::Ping) {
      session->send(websocket::Opcode::Pong, payload);
      continue;
    }
    if (frame.opcode == websocket::Opcode::Pong) continue;
    // A continuation is right exactly when a message is open. Both mismatches end the connection:
    // a continuation with nothing to continue, and a new data frame before the last message was
    // finished.
    if ((frame.opcode == websocket::Opcode::Continuation) != in_message) {
      refuse(websocket::kProtocolError,
             in_message ? "a new message inside a message" : "a stray continuation");
      break;
    }
    if (!in_message && frame.opcode != websocket::Opcode::Binary) {
      refuse(websocket::kProtocolError, "messages are binary");
      break;
    }
    message += payload;
    // Unfinished fragments keep their tickets in `tickets`, so the whole message holds its share
    // of the budget.
    in_message = !frame.fin;
    if (in_message) continue;

    auto parts = decode_message(message);
    message.clear();
    if (!parts) {
      refuse(websocket::kProtocolError, parts.error());
      break;
    }
    auto parsed = json::parse(parts->head);
    if (!parsed || parsed->kind() != json::Kind::Object) {
      refuse(websocket::kProtocolError, "a head not a JSON object");
      break;
    }
    if (const json::Value* events_ask = parsed->find("events")) {
      // An ask for events starts no call that could carry the tickets, so they are given back
      // here.
      tickets.clear();
      if (events_ask->kind() != json::Kind::String || events_ask->as_string() != "next") {
        refuse(websocket::kProtocolError, "an unknown ask");
        break;
      }
      {
        std::lock_guard lock(session->mutex);
        session->events_asked = true;
      }
      session->changed.notify_all();
      continue;
    }
    auto call = call_of(*parsed, std::move(parts->body));
    if (!call) {
      refuse(websocket::kProtocolError, call.error());
      break;
    }
    {
      std::unique_lock lock(session->mutex);
      // Stops reading while the allowed number of calls is running, which holds the peer back. The
      // wait has a time limit because setting `stopping` does not notify `changed`.
      while (session->calls_in_flight >= kMaxCallsInFlight && !stopping) {
        session->changed.wait_for(lock, std::chrono::milliseconds(kSocketWakeMs));
      }
      if (stopping) break;
      ++session->calls_in_flight;
    }
    try {
      // The tickets move into the thread together with the request, so the budget stays taken
      // until run_call clears them. The id is copied, which leaves call->first usable in the
      // handler below.
      std::thread([session, id = call->first, request = std::move(call->second),
                   held = std::move(tickets)]() mutable {
        session->run_call(id, std::move(request), std::move(held));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the call is answered as failed, the socket goes on.
      {
        std::lock_guard lock(session->mutex);
        // Takes back the slot counted above, since no run_call will do it.
        --session->calls_in_flight;
      }
      json::Writer head_text;
      head_text.begin_object().key("reply").number(call->first).key("status").number(400);
      head_text.key("type").string(kJsonType).end_object();
      session->send(websocket::Opcode::Binary,
                    encode_message(head_text.str(), R"("the bridge is out of threads")"));
    }
    // After the move the vector's content is unspecified; clearing it gives the next message an
    // empty list.
    tickets.clear();
  }
  // Must come before the join: it sets the flag the event thread looks for and shuts the socket
  // down, so a blocked write there fails. Running calls are not waited for; their late replies
  // fail on the closed connection.
  session->end();
  events.join();
  hub->unlisten(session->listener);
}

}  // namespace tessora::shell::bridge

#endif
