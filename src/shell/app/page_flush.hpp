// The page's last write before the exit: the interface keeps its transfer lists in memory and writes them
// on a timer, so the exit asks it to write them now and waits, bounded, for its answer.
//
// Protocol: once loaded, the page calls "shell.app.exitFlush" with {"state":"ready"}; an exit then emits
// "app://exit-flush" (payload null) and waits until the page calls "shell.app.exitFlush" with
// {"state":"done"} (after its writes were answered) or the limit passes. A page that never said "ready"
// is not waited for.
//
// Thread safety: every member may be called from any thread; `flush_before_exit` blocks its caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/bridge/message.hpp"
#include "shell/platform/platform.hpp"

namespace tessora::shell::app {

inline constexpr std::chrono::milliseconds kPageFlushLimit{3000};

class PageFlush {
 public:
  // The page will answer the exit event.
  void page_ready();
  // The page has written what it holds.
  void page_done();
  [[nodiscard]] bool ready() const;

  // Called when a page call arrives while `flush_before_exit` waits; the GTK program wakes its main
  // context with it. Set before the first exit.
  void set_wake(std::function<void()> wake);

  // When the page said "ready": emits the event on `page` and waits until the page is done or `limit`
  // passed; `pump` (when given) runs between checks instead of sleeping, and must return within a short
  // while (the main loop of a host whose page calls arrive on it). True when the page answered, or when
  // there was nothing to wait for.
  [[nodiscard]] bool flush_before_exit(platform::WebView& page,
                                       std::chrono::milliseconds limit = kPageFlushLimit,
                                       const std::function<void()>& pump = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool done_ = false;
  std::function<void()> wake_;
};

// "shell.app.exitFlush" {"state": "ready" | "done"}; another state answers 400.
void add_page_flush_operations(bridge::OperationTable& table, std::shared_ptr<PageFlush> flush);

}  // namespace tessora::shell::app
