// The test bridge (test-hook builds only): the bridge protocol over HTTP/1.1 on 127.0.0.1, so a headless
// browser can drive the interface against the real core.
//
//   POST /ipc/<percent-encoded name>   -> the router; the reply's status, content type and body
//   GET  /events/next?stream=<id>      -> the events of stream <id> (the page's own name for it, 1 to 64
//                                         of [0-9A-Za-z_-]) as a JSON list of {event, payload}, in order,
//                                         kEventsPerMessage at most: those queued since the last answer, or
//                                         the first to come within 15 s with those that follow it within
//                                         100 ms ([] when none). A new stream's first
//                                         answer is [] at once; its events are kept from then on. A stream
//                                         not asked for 60 s is ended.
//   GET  /socket (WebSocket upgrade)   -> the calls and events of one page over one connection
//                                         (shell/bridge/bridge_socket.hpp); pages of loopback origins only
//   OPTIONS (CORS preflight)           -> 204, runs nothing
//
// Every request but a preflight carries the run's token in the header "x-tessora-bridge-token" (or as the
// query "token"); it is compared in constant time, and a missing or wrong token answers 403 before anything
// runs. Request heads are limited to 64 KiB
// and bodies to 64 MiB. CORS answers pages of loopback origins only.
//
// Thread safety: start() and stop() from one thread; connections are served on threads of their own.
#pragma once

#include "support/build_config.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge/event_hub.hpp"
#include "shell/bridge/router.hpp"

namespace tessora::shell::bridge {

inline constexpr std::string_view kTokenHeader = "x-tessora-bridge-token";

// True when both texts are equal; the time taken depends only on their lengths.
[[nodiscard]] bool token_matches(std::string_view given, std::string_view expected);

// True for an Origin of a page on this machine: http://127.0.0.1[:port], http://localhost[:port],
// http://[::1][:port].
[[nodiscard]] bool is_loopback_origin(std::string_view origin);

// Events one answer of the event stream carries at most. The page asks for the next ones once it has
// handled these: a stream the bridge pushed (server-sent events) piled up while the page was busy, and
// the browser then read the pile and dispatched it in one task (hundreds of milliseconds in a burst, the
// cancel of 10,000 tasks).
inline constexpr std::size_t kEventsPerMessage = 200;
// An answer of events holds those that come within this long of its first.
inline constexpr auto kEventsGather = std::chrono::milliseconds(100);

// `events` (JSON texts) joined with commas, the inside of a JSON list.
[[nodiscard]] std::string join_events(const std::vector<std::string>& events);

class TestBridge {
 public:
  // REQUIRES: `token` not empty; router and hub outlive the bridge.
  TestBridge(std::shared_ptr<const Router> router, std::shared_ptr<EventHub> hub, std::string token);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port); the port, or the error text.
  [[nodiscard]] std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  // Stops accepting (waits up to 200 ms for the accept thread) and ends the event streams.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessora::shell::bridge

#endif
