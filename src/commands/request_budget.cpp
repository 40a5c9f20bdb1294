/*
 * Limits how many bytes are held at once by counting them under one mutex and queueing whoever
 * does not fit. The budget and its tickets share the State, so a ticket can still give its bytes
 * back after the budget is gone. Giving bytes back admits waiters from the front: blocked callers
 * are flagged and woken, while callbacks are collected and run after unlocking.
 */
#include "commands/request_budget.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tessora::commands {

struct RequestBudget::State {
  struct Waiter {
    std::size_t bytes = 0;
    std::function<void(Ticket)> admitted;  // empty: a caller blocked in acquire()
    std::shared_ptr<bool> taken;           // set for a blocked caller once its bytes are held
  };

  explicit State(std::size_t c) : capacity(c) {}

  // With capacity 8 and 5 held, 3 more fit (8 <= 8) but 4 do not. With nothing held even 20
  // passes, so `held` can exceed `capacity`.
  bool fits(std::size_t bytes) const { return held == 0 || held + bytes <= capacity; }

  // Takes the waiters at the front that fit now. REQUIRES: `mutex` held.
  void admit(std::vector<Waiter>& callbacks) {
    bool woke = false;
    // Stops at the first waiter that does not fit, even if a smaller one behind it would, so large
    // requests are not overtaken.
    while (!queue.empty() && fits(queue.front().bytes)) {
      Waiter w = std::move(queue.front());
      queue.pop_front();
      held += w.bytes;
      if (w.admitted) {
        callbacks.push_back(std::move(w));
      } else {
        *w.taken = true;
        woke = true;
      }
    }
    // Blocked callers share one condition variable; waking just one could pick a caller whose flag
    // is still false and leave the admitted one asleep.
    if (woke) changed.notify_all();
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  std::deque<Waiter> queue;
};

RequestBudget::Ticket::Ticket(std::shared_ptr<State> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

RequestBudget::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Ticket& RequestBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

RequestBudget::Ticket::~Ticket() {
  release();
}

void RequestBudget::Ticket::release() {
  // Emptying the members first makes a second release() return at the null check, and the local
  // pointer keeps the State alive through the callbacks.
  std::shared_ptr<State> state = std::move(state_);
  const std::size_t bytes = std::exchange(bytes_, 0);
  if (!state) return;
  std::vector<State::Waiter> callbacks;
  {
    std::lock_guard lock(state->mutex);
    state->held -= bytes;
    state->admit(callbacks);
  }
  // Outside the lock: a callback may take or give back tickets itself.
  for (auto& w : callbacks) w.admitted(Ticket(state, w.bytes));
}

RequestBudget::RequestBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

RequestBudget::Ticket RequestBudget::acquire(std::size_t bytes) {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty() && state_->fits(bytes)) {
    state_->held += bytes;
    return Ticket(state_, bytes);
  }
  auto taken = std::make_shared<bool>(false);
  state_->queue.push_back({bytes, {}, taken});
  // Waits on the flag, not on fits(): admit() has already counted these bytes, so they must not be
  // added again here.
  state_->changed.wait(lock, [&] { return *taken; });
  return Ticket(state_, bytes);
}

void RequestBudget::acquire_async(std::size_t bytes, std::function<void(Ticket)> admitted) {
  {
    std::lock_guard lock(state_->mutex);
    // A request that would fit still queues behind earlier waiters.
    if (!state_->queue.empty() || !state_->fits(bytes)) {
      state_->queue.push_back({bytes, std::move(admitted), nullptr});
      return;
    }
    state_->held += bytes;
  }
  admitted(Ticket(state_, bytes));
}

std::size_t RequestBudget::capacity() const {
  return state_->capacity;
}

std::size_t RequestBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t RequestBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace tessora::commands
