/*
 * Fans each upload event out to a list of callbacks. Emitting wraps the event in one envelope,
 * takes a reference to the current list under the mutex and walks it with the mutex released;
 * subscribing replaces the shared list instead of changing it. Two ready-made handlers complete
 * the path: one writes a log line, the other re-wraps the event and dispatches it on a second bus.
 */
#include "upload/task/event_bus.hpp"

#include <type_traits>

#include "support/log.hpp"

namespace tessora::upload {
namespace {

constexpr std::string_view kTarget = "sync_lib::upload::events";

}  // namespace

// Starts with an empty list, not a null pointer, so the result of snapshot() can be dereferenced
// without a check.
EventBus::EventBus() : handlers_(std::make_shared<const List>()) {}

std::shared_ptr<const EventBus::List> EventBus::snapshot() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void EventBus::subscribe(EventHandler handler) {
  std::lock_guard lock(mutex_);
  // Works on a copy because a dispatch may be walking the old list. The lock spans both copy and
  // swap, so two concurrent subscribers cannot lose each other's handler.
  auto next = std::make_shared<List>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
}

void EventBus::emit(UploadEvent event) const {
  dispatch(new_event_envelope(std::move(event)));
}

void EventBus::dispatch(const UploadEventEnvelope& envelope) const {
  // This reference keeps the list alive through the loop, even if a handler subscribes another one
  // meanwhile.
  const auto list = snapshot();
  for (const auto& handler : *list) {
    try {
      handler(envelope);
    } catch (...) {
      // Handlers report nothing to the emitter; a throwing one must not stop the ones after it.
    }
  }
}

std::size_t EventBus::handler_count() const {
  return snapshot()->size();
}

void log_upload_event(const UploadEventEnvelope& envelope) {
  const UploadEvent& ev = envelope.event;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, event::TaskCreated>) {
          log::info(kTarget, "Task created: {} for file: {}", p.task_id.to_string(), p.file_path);
        } else if constexpr (std::is_same_v<T, event::TaskStatusChanged>) {
          log::info(kTarget, "Task {} status changed: {} -> {}", p.task_id.to_string(), name(p.old_status),
                    name(p.new_status));
        } else if constexpr (std::is_same_v<T, event::TaskCompleted>) {
          log::info(kTarget, "Task {} completed in {}ms, uploaded to: {}", p.task_id.to_string(), p.duration,
                    p.remote_url);
        } else if constexpr (std::is_same_v<T, event::TaskFailed>) {
          log::error(kTarget, "Task {} failed (retry: {}): {}", p.task_id.to_string(), p.retry_count,
                     p.error);
        } else if constexpr (std::is_same_v<T, event::RetryTaskCompleted>) {
          log::info(
              kTarget,
              "Retry task {} (file_id: {}, file_size: {}, parent_id: {} original_name: {}, extension: {}, "
              "original_path: {}, oss_name: {}) completed in {}ms after {} retries, uploaded to: {}",
              p.task_id.to_string(), p.file_id, p.file_size, p.parent_id, p.original_name, p.extension,
              p.original_path, p.oss_name, p.duration, p.retry_count, p.remote_url);
        } else if constexpr (std::is_same_v<T, event::RetryTaskFailed>) {
          log::error(kTarget, "Retry task {} (file_id: {}) failed (retry: {}): {}", p.task_id.to_string(),
                     p.file_id, p.retry_count, p.error);
        } else if constexpr (std::is_same_v<T, event::ChunkUploadFailed>) {
          log::warn(kTarget, "Chunk {} of task {} failed (retry: {}): {}", p.chunk_index,
                    p.task_id.to_string(), p.retry_count, p.error);
        } else if constexpr (std::is_same_v<T, event::AllTasksCompleted>) {
          log::info(kTarget, "All upload tasks completed! Completed: {}, Failed: {}", p.completed_count,
                    p.failed_count);
        } else {
          // Kinds without a branch of their own land here, such as TaskPaused; a newly added kind
          // would too, without a compile error.
          log::debug(kTarget, "Event: {}", ev.debug());
        }
      },
      ev.payload());
}

// The closure shares ownership of the target. The target must not lead back to the bus this
// handler is subscribed to, or dispatch would recurse without end.
EventHandler forward_upload_event(std::shared_ptr<const EventBus> target) {
  // The target's list is copy-on-write, so there is no lock to fail on: the event always arrives.
  return [target = std::move(target)](const UploadEventEnvelope& envelope) {
    target->dispatch(new_event_envelope(envelope.event));
  };
}

}  // namespace tessora::upload
