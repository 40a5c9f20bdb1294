/*
 * Turns each emitted event into one JSON text and appends it to a queue per listener, where a
 * reader waits on that listener's condition variable. The hub's mutex guards the list and is taken
 * before a listener's own; readers take just their own, so a waiting reader does not hold up
 * emit(). A listener sees nothing emitted before its listen().
 */
#include "shell/bridge/event_hub.hpp"

#include "support/json.hpp"

namespace tessora::shell::bridge {

std::optional<std::string> EventHub::Listener::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The queue, not closed_, decides the result: events queued before close() are still handed out,
  // one per call, and after them a closed listener returns none without waiting.
  changed_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  std::string front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

std::vector<std::string> EventHub::Listener::next_batch(std::chrono::milliseconds limit, std::size_t most,
                                                        std::chrono::milliseconds gather) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
  if (!queue_.empty() && gather.count() > 0) {
    // The first event stays queued during this second wait, so it counts towards `most`: with most
    // = 3, two more arrivals end the wait early.
    changed_.wait_for(lock, gather, [&] { return closed_ || queue_.size() >= most; });
  }
  std::vector<std::string> out;
  while (!queue_.empty() && out.size() < most) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

std::expected<void, std::string> EventHub::emit(std::string_view event, const std::string& payload_json) {
  const std::string text = "{\"event\":" + json::quote(event) + ",\"payload\":" + payload_json + "}";
  std::lock_guard lock(mutex_);
  for (const auto& l : listeners_) {
    std::lock_guard inner(l->mutex_);
    // Dropping the front before the append keeps a full queue at exactly kQueueLimit entries.
    if (l->queue_.size() >= kQueueLimit) l->queue_.pop_front();
    l->queue_.push_back(text);
    l->changed_.notify_all();
  }
  return {};
}

std::shared_ptr<EventHub::Listener> EventHub::listen() {
  auto l = std::make_shared<Listener>();
  std::lock_guard lock(mutex_);
  listeners_.push_back(l);
  return l;
}

void EventHub::unlisten(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.remove(listener);
}

bool EventHub::has_listeners() {
  std::lock_guard lock(mutex_);
  return !listeners_.empty();
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  for (const auto& l : listeners_) {
    std::lock_guard inner(l->mutex_);
    l->closed_ = true;
    l->changed_.notify_all();
  }
  // Readers still hold their own reference and can drain what is queued; a later unlisten() finds
  // nothing to remove.
  listeners_.clear();
}

}  // namespace tessora::shell::bridge
