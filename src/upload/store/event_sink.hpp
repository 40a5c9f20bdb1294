// EventSink: the seam through which the core hands events to the web interface. The desktop shell provides
// the real one (its "upload-event" channel); tests script one.
//
// Owns nothing but the contract; retries, ordering and logging are the callers' (event_delivery.hpp,
// system_status_report.hpp).
//
// Thread safety: implementations must be safe for concurrent calls from any thread and must not block for
// long (hand the text to the window's thread and return).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessora::upload {

class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  virtual ~EventSink() = default;

  // Broadcasts `payload_json` under the event name `event` to every listener of the interface. Success means
  // the shell accepted it (not that the interface handled it); a failure carries a display text.
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                              const std::string& payload_json) = 0;
};

// The interface's event name for upload envelopes.
inline constexpr std::string_view kUploadEventName = "upload-event";

}  // namespace tessora::upload
