// A broadcast channel of upload event envelopes: publishing never waits, the newest `capacity` envelopes
// are kept (a publish into a full channel drops the oldest), and every receiver reads each kept envelope
// once, from the moment it subscribed. A publish with no live receiver fails and keeps nothing.
//
// Owns only the buffer; it knows nothing of who publishes (the state manager) or reads.
// Thread safety: every member may be called from any thread. A receiver belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "upload/task/events.hpp"

namespace tessora::upload {

class EnvelopeReceiver;

class EnvelopeChannel {
 public:
  explicit EnvelopeChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Keeps a copy for every live receiver; false (nothing kept) when no receiver exists.
  bool publish(const UploadEventEnvelope& envelope) const;
  // A receiver that sees every envelope published from now on.
  [[nodiscard]] EnvelopeReceiver subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const;

 private:
  friend class EnvelopeReceiver;
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<std::pair<std::uint64_t, UploadEventEnvelope>> buffer;  // (sequence, envelope), oldest first
    std::uint64_t next_sequence = 0;
    std::size_t receivers = 0;
  };
  std::shared_ptr<State> state_;
};

class EnvelopeReceiver {
 public:
  EnvelopeReceiver(EnvelopeReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  EnvelopeReceiver& operator=(EnvelopeReceiver&& other) noexcept;
  EnvelopeReceiver(const EnvelopeReceiver&) = delete;
  EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;
  ~EnvelopeReceiver();

  // The oldest kept envelope not read yet by this receiver, or none. Envelopes dropped for capacity are
  // skipped.
  [[nodiscard]] std::optional<UploadEventEnvelope> try_recv();

 private:
  friend class EnvelopeChannel;
  EnvelopeReceiver(std::shared_ptr<EnvelopeChannel::State> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  void release();
  std::shared_ptr<EnvelopeChannel::State> state_;
  std::uint64_t next_;
};

}  // namespace tessora::upload
