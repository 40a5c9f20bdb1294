/*
 * Lets an exit wait for the page's last write. Page calls arrive through the table operation and
 * set flags under a mutex; the exit side sends its event and watches the done flag under the same
 * mutex, asleep or running the host's pump.
 */
#include "shell/app/page_flush.hpp"

#include "shell/bridge/router.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::shell::app {

namespace {
constexpr std::string_view kTarget = "sync_lib";
}  // namespace

void PageFlush::page_ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
}

void PageFlush::page_done() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Copied under the lock but called after its release, so a callback that uses this object
    // cannot deadlock on the mutex.
    wake = wake_;
  }
  changed_.notify_all();
  if (wake) wake();
}

bool PageFlush::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

void PageFlush::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool PageFlush::flush_before_exit(platform::WebView& page, std::chrono::milliseconds limit,
                                  const std::function<void()>& pump) {
  {
    std::lock_guard lock(mutex_);
    if (!ready_) return true;
    // Cleared before the event goes out: an answer to an earlier exit does not count, and a quick
    // answer to this one is not erased.
    done_ = false;
  }
  if (auto sent = page.emit("app://exit-flush", "null"); !sent) {
    log::warn(kTarget, "page flush not requested: {}", sent.error());
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (!done_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log::warn(kTarget, "the page did not write its lists within {} ms; exiting without them",
                limit.count());
      return false;
    }
    if (pump) {
      // The page's answer may arrive inside the pump, and `page_done` needs this mutex.
      lock.unlock();
      pump();
      lock.lock();
    } else {
      // After any wake-up the loop tests `done_` before the deadline, so a last-moment answer
      // still counts.
      changed_.wait_until(lock, deadline);
    }
  }
  return true;
}

void add_page_flush_operations(bridge::OperationTable& table, std::shared_ptr<PageFlush> flush) {
  table["shell.app.exitFlush"] = [flush](const bridge::Request& request) {
    auto args = json::parse(request.body.empty() ? "{}" : request.body);
    const json::Value* state = args && args->kind() == json::Kind::Object ? args->find("state") : nullptr;
    const std::string text =
        state != nullptr && state->kind() == json::Kind::String ? state->as_string() : "";
    if (text == "ready") {
      flush->page_ready();
    } else if (text == "done") {
      flush->page_done();
    } else {
      return bridge::failure_text("state must be \"ready\" or \"done\"");
    }
    return bridge::success_json("null");
  };
}

}  // namespace tessora::shell::app
