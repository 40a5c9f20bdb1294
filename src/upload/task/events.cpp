/*
 * Turns upload events into JSON and into debug text, and wraps them in envelopes. The variant
 * index of an event's payload gives its kind, and the kind indexes a name table; std::visit then
 * picks the overload that writes the fields of that payload type. The JSON path nests: an envelope
 * writes its metadata and its event into one shared writer, and the event opens the data object
 * that the payload overload fills. The debug path has the same shape with its own set of
 * overloads, so a new payload type needs one in each set.
 */
#include "upload/task/events.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "support/debug_quote.hpp"
#include "upload/task/debug_text.hpp"

namespace tessora::upload {
namespace {

// Indexed by EventKind, so the order must match both that enum and the Payload variant: a
// ProgressReset payload has variant index 3 and takes kKindNames[3]. A surplus name fails to
// compile, but a missing one would leave an empty view at the end, and a swapped pair would
// mislabel events silently. These texts are also the "type" values in the JSON, so changing one
// changes what consumers receive.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "TaskCreated",
    "TaskStatusChanged",
    "ProgressUpdated",
    "ProgressReset",
    "ChunkUploadStarted",
    "ChunkUploadCompleted",
    "MultipartUploadInitiated",
    "ChunkUploadFailed",
    "TaskCompleted",
    "TaskFailed",
    "RetryTaskCompleted",
    "RetryTaskFailed",
    "TaskCancelled",
    "TaskPaused",
    "TaskResumed",
    "BatchOperationStarted",
    "BatchOperationCompleted",
    "SystemStatusUpdated",
    "AllTasksCompleted",
};

// Indexed by BatchOperationType in declaration order: Upload is 0 and Retry is 4.
constexpr std::array<std::string_view, 5> kBatchNames = {"Upload", "Pause", "Resume", "Cancel", "Retry"};

// Writes the payload's members in order; one overload per kind keeps the camelCase keys next to the fields.
void write_data(json::Writer& w, const event::TaskCreated& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("filePath").string(p.file_path);
  w.key("remotePath").string(p.remote_path);
  w.key("fileSize").number(p.file_size);
}
void write_data(json::Writer& w, const event::TaskStatusChanged& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("oldStatus").string(name(p.old_status));
  w.key("newStatus").string(name(p.new_status));
}
// The progress value writes itself as a nested value, so its keys are decided by UploadProgress
// and not here. The key has to be written first, because the nested call supplies only the value.
void write_data(json::Writer& w, const event::ProgressUpdated& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("progress");
  p.progress.write_json(w);
}
void write_data(json::Writer& w, const event::ProgressReset& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("reason").string(p.reason);
  w.key("oldPercentage").number(p.old_percentage);  // the writer turns NaN and infinities into null
}
void write_data(json::Writer& w, const event::ChunkUploadStarted& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("chunkIndex").number(p.chunk_index);
  w.key("chunkSize").number(p.chunk_size);
}
// The etag key is present in both cases: a chunk without an etag gives null, while an etag that is
// set but empty is still written as a string. Consumers can therefore tell the two apart and need
// not handle a missing key.
void write_data(json::Writer& w, const event::ChunkUploadCompleted& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("chunkIndex").number(p.chunk_index);
  w.key("etag");
  if (p.etag) {
    w.string(*p.etag);
  } else {
    w.null();
  }
}
void write_data(json::Writer& w, const event::MultipartUploadInitiated& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("uploadId").string(p.upload_id);
}
void write_data(json::Writer& w, const event::ChunkUploadFailed& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("chunkIndex").number(p.chunk_index);
  w.key("error").string(p.error);
  w.key("retryCount").number(p.retry_count);
}
void write_data(json::Writer& w, const event::TaskCompleted& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("remoteUrl").string(p.remote_url);
  w.key("duration").number(p.duration);
}
void write_data(json::Writer& w, const event::TaskFailed& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("error").string(p.error);
  w.key("retryCount").number(p.retry_count);
}
// Carries the file's descriptive fields as well as the result, unlike TaskCompleted, which has
// just the task id, URL and duration. The duration is in milliseconds, as the log line for this
// kind prints it.
void write_data(json::Writer& w, const event::RetryTaskCompleted& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("fileId").string(p.file_id);
  w.key("fileSize").number(p.file_size);
  w.key("parentId").string(p.parent_id);
  w.key("originalName").string(p.original_name);
  w.key("extension").string(p.extension);
  w.key("originalPath").string(p.original_path);
  w.key("ossName").string(p.oss_name);
  w.key("remoteUrl").string(p.remote_url);
  w.key("duration").number(p.duration);
  w.key("retryCount").number(p.retry_count);
}
void write_data(json::Writer& w, const event::RetryTaskFailed& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("fileId").string(p.file_id);
  w.key("error").string(p.error);
  w.key("retryCount").number(p.retry_count);
}
void write_data(json::Writer& w, const event::TaskCancelled& p) {
  w.key("taskId").string(p.task_id.to_string());
  w.key("reason").string(p.reason);
}
void write_data(json::Writer& w, const event::TaskPaused& p) {
  w.key("taskId").string(p.task_id.to_string());
}
void write_data(json::Writer& w, const event::TaskResumed& p) {
  w.key("taskId").string(p.task_id.to_string());
}
// Batch events are identified by batch_id and have no task_id member, which is why
// UploadEvent::task_id() gives nothing for them.
void write_data(json::Writer& w, const event::BatchOperationStarted& p) {
  w.key("batchId").string(p.batch_id);
  w.key("taskCount").number(p.task_count);
  w.key("operation").string(name(p.operation));
}
void write_data(json::Writer& w, const event::BatchOperationCompleted& p) {
  w.key("batchId").string(p.batch_id);
  w.key("successfulCount").number(p.successful_count);
  w.key("failedCount").number(p.failed_count);
}
// An unknown remaining time is written as null, so it stays distinct from an estimate of 0.
void write_data(json::Writer& w, const event::SystemStatusUpdated& p) {
  w.key("activeTasks").number(p.active_tasks);
  w.key("pendingTasks").number(p.pending_tasks);
  w.key("totalUploadSpeed").number(p.total_upload_speed);
  w.key("memoryUsage").number(p.memory_usage);
  w.key("estimatedRemainingTime");
  if (p.estimated_remaining_time) {
    w.number(*p.estimated_remaining_time);
  } else {
    w.null();
  }
}
void write_data(json::Writer& w, const event::AllTasksCompleted& p) {
  w.key("completedCount").number(p.completed_count);
  w.key("failedCount").number(p.failed_count);
}

// Debug fields, snake_case names; a plain task id has no quotes.
void debug_fields(DebugStruct& d, const event::TaskCreated& p) {
  d.raw("task_id", p.task_id.to_string()).text("file_path", p.file_path).text("remote_path", p.remote_path);
  d.raw("file_size", std::to_string(p.file_size));
}
void debug_fields(DebugStruct& d, const event::TaskStatusChanged& p) {
  d.raw("task_id", p.task_id.to_string())
      .raw("old_status", name(p.old_status))
      .raw("new_status", name(p.new_status));
}
void debug_fields(DebugStruct& d, const event::ProgressUpdated& p) {
  d.raw("task_id", p.task_id.to_string()).raw("progress", p.progress.debug());
}
// The percentage goes through debug_float and not std::to_string, which would always print six
// decimals, for example 12.500000 for 12.5.
void debug_fields(DebugStruct& d, const event::ProgressReset& p) {
  d.raw("task_id", p.task_id.to_string())
      .text("reason", p.reason)
      .raw("old_percentage", debug_float(p.old_percentage));
}
void debug_fields(DebugStruct& d, const event::ChunkUploadStarted& p) {
  d.raw("task_id", p.task_id.to_string()).raw("chunk_index", std::to_string(p.chunk_index));
  d.raw("chunk_size", std::to_string(p.chunk_size));
}
// debug_optional covers both the set and the absent etag, so no branch is needed here as there is
// in the JSON overload.
void debug_fields(DebugStruct& d, const event::ChunkUploadCompleted& p) {
  d.raw("task_id", p.task_id.to_string()).raw("chunk_index", std::to_string(p.chunk_index));
  d.raw("etag", support::debug_optional(p.etag));
}
void debug_fields(DebugStruct& d, const event::MultipartUploadInitiated& p) {
  d.raw("task_id", p.task_id.to_string()).text("upload_id", p.upload_id);
}
void debug_fields(DebugStruct& d, const event::ChunkUploadFailed& p) {
  d.raw("task_id", p.task_id.to_string()).raw("chunk_index", std::to_string(p.chunk_index));
  d.text("error", p.error).raw("retry_count", std::to_string(p.retry_count));
}
void debug_fields(DebugStruct& d, const event::TaskCompleted& p) {
  d.raw("task_id", p.task_id.to_string()).text("remote_url", p.remote_url);
  d.raw("duration", std::to_string(p.duration));
}
void debug_fields(DebugStruct& d, const event::TaskFailed& p) {
  d.raw("task_id", p.task_id.to_string())
      .text("error", p.error)
      .raw("retry_count", std::to_string(p.retry_count));
}
void debug_fields(DebugStruct& d, const event::RetryTaskCompleted& p) {
  d.raw("task_id", p.task_id.to_string())
      .text("file_id", p.file_id)
      .raw("file_size", std::to_string(p.file_size));
  d.text("parent_id", p.parent_id).text("original_name", p.original_name).text("extension", p.extension);
  d.text("original_path", p.original_path).text("oss_name", p.oss_name).text("remote_url", p.remote_url);
  d.raw("duration", std::to_string(p.duration)).raw("retry_count", std::to_string(p.retry_count));
}
void debug_fields(DebugStruct& d, const event::RetryTaskFailed& p) {
  d.raw("task_id", p.task_id.to_string()).text("file_id", p.file_id).text("error", p.error);
  d.raw("retry_count", std::to_string(p.retry_count));
}
void debug_fields(DebugStruct& d, const event::TaskCancelled& p) {
  d.raw("task_id", p.task_id.to_string()).text("reason", p.reason);
}
void debug_fields(DebugStruct& d, const event::TaskPaused& p) {
  d.raw("task_id", p.task_id.to_string());
}
void debug_fields(DebugStruct& d, const event::TaskResumed& p) {
  d.raw("task_id", p.task_id.to_string());
}
void debug_fields(DebugStruct& d, const event::BatchOperationStarted& p) {
  d.text("batch_id", p.batch_id).raw("task_count", std::to_string(p.task_count));
  d.raw("operation", name(p.operation));
}
void debug_fields(DebugStruct& d, const event::BatchOperationCompleted& p) {
  d.text("batch_id", p.batch_id).raw("successful_count", std::to_string(p.successful_count));
  d.raw("failed_count", std::to_string(p.failed_count));
}
void debug_fields(DebugStruct& d, const event::SystemStatusUpdated& p) {
  d.raw("active_tasks", std::to_string(p.active_tasks)).raw("pending_tasks", std::to_string(p.pending_tasks));
  d.raw("total_upload_speed", std::to_string(p.total_upload_speed));
  d.raw("memory_usage", std::to_string(p.memory_usage));
  d.raw("estimated_remaining_time", support::debug_optional(p.estimated_remaining_time));
}
void debug_fields(DebugStruct& d, const event::AllTasksCompleted& p) {
  d.raw("completed_count", std::to_string(p.completed_count))
      .raw("failed_count", std::to_string(p.failed_count));
}

}  // namespace

// There is no range check: a value cast from an integer above 4 would read past the table. The
// returned view refers to string literals, so it stays valid for the whole run.
std::string_view name(BatchOperationType op) {
  return kBatchNames[static_cast<std::size_t>(op)];
}

// The same unchecked lookup for kinds, valid for 0 to 18. UploadEvent::kind() supplies the index
// straight from the variant, which is what ties the table order to the order of the payload types.
std::string_view name(EventKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<Uuid> UploadEvent::task_id() const {
  return std::visit(
      [](const auto& p) -> std::optional<Uuid> {
        // Decided at compile time for each payload type by whether it has a task_id member. A new
        // payload with that member is picked up without a change here, but one that names its id
        // differently would report no task.
        if constexpr (requires { p.task_id; }) {
          return p.task_id;
        } else {
          return std::nullopt;
        }
      },
      payload_);
}

// Opens two objects and closes both, so write_data must add only key and value pairs and leave any
// object it opens closed. A TaskPaused event becomes
// {"type":"TaskPaused","data":{"taskId":"..."}}. A payload type without a write_data overload
// stops the build at the visit.
void UploadEvent::write_json(json::Writer& w) const {
  w.begin_object().key("type").string(name(kind())).key("data").begin_object();
  std::visit([&](const auto& p) { write_data(w, p); }, payload_);
  w.end_object().end_object();
}

std::string UploadEvent::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

// The kind name heads the text and the matching debug_fields overload appends the fields. The
// event bus uses this text for the kinds that have no log line of their own.
std::string UploadEvent::debug() const {
  DebugStruct d(name(kind()));
  std::visit([&](const auto& p) { debug_fields(d, p); }, payload_);
  return d.finish();
}

// The timestamp text varies in length: format_time leaves out a zero fraction and otherwise uses
// 3, 6 or 9 digits, so a whole second ends in "00Z" where 250 ms more ends in "00.250Z".
void EventMetadata::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("timestamp").string(format_time(timestamp));
  w.key("source").string(source);
  w.key("version").string(version);
  w.end_object();
}

// Passes the same writer down to both members, so the event lands inside the envelope as a real
// JSON object and not as an escaped string.
void UploadEventEnvelope::write_json(json::Writer& w) const {
  w.begin_object().key("metadata");
  metadata.write_json(w);
  w.key("event");
  event.write_json(w);
  w.end_object();
}

std::string UploadEventEnvelope::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

// The timestamp records when the envelope was built, not when the step happened. Source and
// version are not named here and come from the member defaults of EventMetadata. Each call draws a
// new id, so an event forwarded to a second bus carries a different id there and the two envelopes
// cannot be matched by it.
UploadEventEnvelope new_event_envelope(UploadEvent event) {
  return UploadEventEnvelope{
      .metadata = EventMetadata{.id = Uuid::new_v4().to_string(), .timestamp = support::now_utc()},
      .event = std::move(event),
  };
}

}  // namespace tessora::upload
