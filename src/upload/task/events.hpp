// Upload events: the 19 kinds of step the upload core announces, their payloads, their JSON form
// {"type": kind, "data": {camelCase payload}} and their debug text, plus the envelope that adds a fresh id,
// a time stamp, the source "upload_manager" and the version "1.0".
//
// Events are only ever written as JSON, never read. Delivery (the bus, logging, forwarding) lives in
// upload/task/event_bus.hpp; this module does no I/O and does not log.
//
// Thread safety: plain value types, copied deeply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

enum class BatchOperationType : std::uint8_t { Upload, Pause, Resume, Cancel, Retry };
[[nodiscard]] std::string_view name(BatchOperationType op);

// Payload records, one per kind, fields in their serialised order.
namespace event {

struct TaskCreated {
  Uuid task_id;
  std::string file_path;
  std::string remote_path;
  std::uint64_t file_size = 0;
};
struct TaskStatusChanged {
  Uuid task_id;
  TaskStatus old_status = TaskStatus::Pending;
  TaskStatus new_status = TaskStatus::Pending;
};
struct ProgressUpdated {
  Uuid task_id;
  UploadProgress progress;
};
struct ProgressReset {
  Uuid task_id;
  std::string reason;
  double old_percentage = 0;  // written as null when not finite
};
struct ChunkUploadStarted {
  Uuid task_id;
  std::uint64_t chunk_index = 0;
  std::uint64_t chunk_size = 0;
};
struct ChunkUploadCompleted {
  Uuid task_id;
  std::uint64_t chunk_index = 0;
  std::optional<std::string> etag;
};
struct MultipartUploadInitiated {
  Uuid task_id;
  std::string upload_id;
};
struct ChunkUploadFailed {
  Uuid task_id;
  std::uint64_t chunk_index = 0;
  std::string error;  // a plain text, never an error object
  std::uint32_t retry_count = 0;
};
struct TaskCompleted {
  Uuid task_id;
  std::string remote_url;
  std::uint64_t duration = 0;  // milliseconds
};
struct TaskFailed {
  Uuid task_id;
  std::string error;
  std::uint32_t retry_count = 0;
};
struct RetryTaskCompleted {
  Uuid task_id;
  std::string file_id;
  std::uint64_t file_size = 0;
  std::string parent_id;
  std::string original_name;
  std::string extension;
  std::string original_path;
  std::string oss_name;
  std::string remote_url;
  std::uint64_t duration = 0;
  std::uint32_t retry_count = 0;
};
struct RetryTaskFailed {
  Uuid task_id;
  std::string file_id;
  std::string error;
  std::uint32_t retry_count = 0;
};
struct TaskCancelled {
  Uuid task_id;
  std::string reason;
};
struct TaskPaused {
  Uuid task_id;
};
struct TaskResumed {
  Uuid task_id;
};
struct BatchOperationStarted {
  std::string batch_id;
  std::uint64_t task_count = 0;
  BatchOperationType operation = BatchOperationType::Upload;
};
struct BatchOperationCompleted {
  std::string batch_id;
  std::uint64_t successful_count = 0;
  std::uint64_t failed_count = 0;
};
struct SystemStatusUpdated {
  std::uint64_t active_tasks = 0;
  std::uint64_t pending_tasks = 0;
  std::uint64_t total_upload_speed = 0;
  std::uint64_t memory_usage = 0;
  std::optional<std::uint64_t> estimated_remaining_time;
};
struct AllTasksCompleted {
  std::uint64_t completed_count = 0;
  std::uint64_t failed_count = 0;
};

}  // namespace event

// Kind index = position in this list (the "Discriminant(N)" of delivery log lines).
enum class EventKind : std::uint8_t {
  TaskCreated,
  TaskStatusChanged,
  ProgressUpdated,
  ProgressReset,
  ChunkUploadStarted,
  ChunkUploadCompleted,
  MultipartUploadInitiated,
  ChunkUploadFailed,
  TaskCompleted,
  TaskFailed,
  RetryTaskCompleted,
  RetryTaskFailed,
  TaskCancelled,
  TaskPaused,
  TaskResumed,
  BatchOperationStarted,
  BatchOperationCompleted,
  SystemStatusUpdated,
  AllTasksCompleted,
};
inline constexpr int kEventKindCount = 19;
[[nodiscard]] std::string_view name(EventKind kind);

class UploadEvent {
 public:
  // Same order as EventKind.
  using Payload =
      std::variant<event::TaskCreated, event::TaskStatusChanged, event::ProgressUpdated, event::ProgressReset,
                   event::ChunkUploadStarted, event::ChunkUploadCompleted, event::MultipartUploadInitiated,
                   event::ChunkUploadFailed, event::TaskCompleted, event::TaskFailed,
                   event::RetryTaskCompleted, event::RetryTaskFailed, event::TaskCancelled, event::TaskPaused,
                   event::TaskResumed, event::BatchOperationStarted, event::BatchOperationCompleted,
                   event::SystemStatusUpdated, event::AllTasksCompleted>;

  // Implicit from any payload: `bus.emit(event::TaskPaused{id})`.
  template <class T>
  requires std::is_constructible_v<Payload, T&&> UploadEvent(T&& payload)
      : payload_(std::forward<T>(payload)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] EventKind kind() const { return static_cast<EventKind>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const { return payload_; }
  // The payload if it is of kind T, else nullptr.
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  // The task the event is about; absent for the batch, system-status and all-completed kinds.
  [[nodiscard]] std::optional<Uuid> task_id() const;

  // {"type":"<kind>","data":{...}}.
  void write_json(json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  // "TaskPaused { task_id: 1b4e... }": kind, blank, fields in braces by their snake_case names.
  [[nodiscard]] std::string debug() const;

 private:
  Payload payload_;
};

struct EventMetadata {
  std::string id;  // new v4 UUID text per envelope
  UtcTime timestamp{};
  std::string source = "upload_manager";
  std::string version = "1.0";

  // {"id":...,"timestamp":...,"source":...,"version":...}.
  void write_json(json::Writer& w) const;
};

struct UploadEventEnvelope {
  EventMetadata metadata;
  UploadEvent event;

  // {"metadata":{...},"event":{...}}: the payload of every "upload-event".
  void write_json(json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// Wraps `event` with a new random id, the current UTC time, "upload_manager" and "1.0".
[[nodiscard]] UploadEventEnvelope new_event_envelope(UploadEvent event);

}  // namespace tessora::upload
