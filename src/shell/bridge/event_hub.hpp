// The events the shell emits to the interface ({event, payload}), fanned out to every listener: the test
// bridge's event streams. Also the core's EventSink for "upload-event" and a platform::WebView.
//
// Each listener has a bounded queue; a listener that falls behind loses its oldest events, never blocks the
// emitter.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/platform.hpp"
#include "upload/store/event_sink.hpp"

namespace tessora::shell::bridge {

class EventHub final : public upload::EventSink, public platform::WebView {
 public:
  class Listener {
   public:
    // The next event as the JSON text {"event":...,"payload":...}; none when `limit` passed or the hub
    // closed.
    [[nodiscard]] std::optional<std::string> next(std::chrono::milliseconds limit);
    // The next event as next() gives it, with the events queued behind it or coming within `gather` of
    // it, `most` at most in all, in order; empty when `limit` passed or the hub closed. REQUIRES: most > 0.
    [[nodiscard]] std::vector<std::string> next_batch(std::chrono::milliseconds limit, std::size_t most,
                                                      std::chrono::milliseconds gather = {});

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event,
                                                      const std::string& payload_json) override;

  [[nodiscard]] std::shared_ptr<Listener> listen();
  void unlisten(const std::shared_ptr<Listener>& listener);
  // True while at least one listener (an open event stream) is there.
  [[nodiscard]] bool has_listeners();
  // Ends every listener.
  void close();

 private:
  // Events a listener keeps for its reader at most (the oldest go first): a page that is busy for a few
  // seconds in a burst (the cancel of 10,000 tasks sends about 40,000) loses none.
  static constexpr std::size_t kQueueLimit = 65536;
  std::mutex mutex_;
  std::list<std::shared_ptr<Listener>> listeners_;
};

}  // namespace tessora::shell::bridge
