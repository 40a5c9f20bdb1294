// EventBus: an ordered list of handlers that each upload event is handed to, plus the two handlers this
// module owns: the log line of every event and the forwarding from the scheduler's bus to the manager's.
//
// emit() builds one envelope and calls every handler, in subscription order, synchronously on the calling
// thread. The handler list is copy-on-write: subscribe() publishes a new list and emit() works on the list it
// saw when it started, so emitting never waits for a subscription and no event is ever dropped because a
// subscription is in progress. Handlers run on the emitter's thread; one that has slow work (database,
// interface delivery) hands a copy of the envelope to its own executor and returns.
// This module does not own any executor, the interface channel or the task store.
//
// Thread safety: subscribe() and emit() may be called from any thread at the same time. Handlers may be
// called concurrently when several threads emit; a caller that needs one-at-a-time delivery serialises its
// own emits (the scheduler emits under its own lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "upload/task/events.hpp"

namespace tessora::upload {

// A handler takes the envelope by read-only reference and returns nothing; it must not throw and must not
// keep the reference past its return (copy what it needs).
using EventHandler = std::function<void(const UploadEventEnvelope&)>;

class EventBus {
 public:
  EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends `handler` at the end of the list. Never fails. Takes effect for the emits that start after it
  // returns; emits already running finish with the list they began with.
  void subscribe(EventHandler handler);

  // Builds one envelope (new_event_envelope) and calls every handler with it, in order. No result; a
  // handler that throws is a programming error (the exception is caught and dropped so it cannot cross).
  void emit(UploadEvent event) const;

  // Calls every handler with an envelope built by the caller.
  void dispatch(const UploadEventEnvelope& envelope) const;

  // Number of handlers subscribed so far.
  [[nodiscard]] std::size_t handler_count() const;

 private:
  using List = std::vector<EventHandler>;
  [[nodiscard]] std::shared_ptr<const List> snapshot() const;

  mutable std::mutex mutex_;  // guards the pointer swap only, never held while handlers run
  std::shared_ptr<const List> handlers_;
};

// Writes the log line of the envelope's event (target "sync_lib::upload::events"): INFO/ERROR/WARN lines
// for the task, chunk-failure and all-completed kinds, DEBUG "Event: " + debug text for the others.
void log_upload_event(const UploadEventEnvelope& envelope);

// The first handler of the scheduler's bus: wraps a copy of each event in a new envelope (own id and time
// stamp) and hands it to every handler of `target`, in order. Never drops an event. REQUIRES: target != null.
[[nodiscard]] EventHandler forward_upload_event(std::shared_ptr<const EventBus> target);

}  // namespace tessora::upload
