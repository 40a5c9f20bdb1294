/*
 * Counts free units in a state block shared by the semaphore and its permits: acquiring takes one
 * under the mutex, and releasing a permit returns it and wakes one waiter.
 */
#include "upload/scheduler/semaphore.hpp"

namespace tessora::upload {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Returns the unit held so far before taking over the other's.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  // A moved-from permit has no state, so its destructor returns nothing.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->available;
  }
  state_->freed.notify_one();
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<Permit::State>()) {
  state_->available = permits;
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::optional<Permit> Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (!state_->freed.wait(lock, stop, [&] { return state_->available > 0; })) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace tessora::upload
