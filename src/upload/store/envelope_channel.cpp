/*
 * Publishers and receivers share one numbered buffer under its mutex. A publish stamps the
 * envelope with the next sequence, subscribe hands that counter to the new receiver as its cursor,
 * and try_recv searches from the cursor without removing anything, so receivers do not take
 * envelopes from each other.
 */
#include "upload/store/envelope_channel.hpp"

namespace tessora::upload {

bool EnvelopeChannel::publish(const UploadEventEnvelope& envelope) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return false;
  state_->buffer.emplace_back(state_->next_sequence++, envelope);
  while (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
  return true;
}

EnvelopeReceiver EnvelopeChannel::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return EnvelopeReceiver(state_, state_->next_sequence);
}

std::size_t EnvelopeChannel::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

EnvelopeReceiver& EnvelopeReceiver::operator=(EnvelopeReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

EnvelopeReceiver::~EnvelopeReceiver() {
  release();
}

void EnvelopeReceiver::release() {
  if (!state_) return;
  // Emptying state_ first makes a second release do nothing, and the local pointer keeps the mutex
  // alive until the lock is gone.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  --state->receivers;
}

std::optional<UploadEventEnvelope> EnvelopeReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  for (const auto& [sequence, envelope] : state_->buffer) {
    if (sequence >= next_) {
      next_ = sequence + 1;
      return envelope;
    }
  }
  return std::nullopt;
}

}  // namespace tessora::upload
