/*
 * Builds the upload records and turns them into JSON, names and debug text. UploadTask::make plans
 * the parts, set_status moves the task along and stamps its times, and CheckpointInfo::from_task
 * reduces it to its finished parts. A write_json appends one object to a writer the caller owns,
 * nested records go into that same writer, and a to_json supplies a writer of its own. Records
 * that hold a file path check it for UTF-8 before writing anything, because that is the one
 * failure they report.
 */
#include "upload/task/types.hpp"

#include <array>

#include "support/utf8.hpp"
#include "upload/task/debug_text.hpp"

namespace tessora::upload {
namespace {

// Indexed by the enumerator's number, so the order must follow TaskStatus: Paused is 3 and entry 3
// is "Paused". The same texts go into stored JSON and are matched when looking a name up, so
// rewording one changes the stored form.
constexpr std::array<std::string_view, 7> kTaskStatusNames = {"Pending",   "Queued", "Uploading", "Paused",
                                                              "Completed", "Failed", "Cancelled"};
// TaskPriority starts at 1, so positions here are one lower than the numbers: High is 3 and sits
// at index 2.
constexpr std::array<std::string_view, 4> kPriorityNames = {"Low", "Normal", "High", "Urgent"};
constexpr std::array<std::string_view, 4> kChunkStatusNames = {"Pending", "Uploading", "Completed", "Failed"};
constexpr std::array<std::string_view, 2> kProviderNames = {"Aliyun", "AwsS3"};

// Built once on first use and handed out by reference; callers copy it into their std::unexpected.
const CommandError& invalid_path_error() {
  static const CommandError e = CommandError::serialization("path contains invalid UTF-8 characters");
  return e;
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& v) {
  // Tests presence, not content: an empty string that is present is written as "", and only an
  // absent one becomes null.
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_optional_time(json::Writer& w, const std::optional<UtcTime>& v) {
  if (v) {
    w.string(format_time(*v));
  } else {
    w.null();
  }
}

void write_metadata(json::Writer& w, const Metadata& m) {
  w.begin_object();
  // std::map iterates in ascending byte order of its keys, so equal metadata gives equal text. The
  // snapshot scan accepts only that order, so a container with another order would make it decline
  // these texts.
  for (const auto& [k, v] : m) w.key(k).string(v);
  w.end_object();
}

}  // namespace

std::string_view name(TaskStatus s) {
  // The index is not checked: the value must be one of the enumerators.
  return kTaskStatusNames[static_cast<std::size_t>(s)];
}
std::string_view name(TaskPriority p) {
  return kPriorityNames[static_cast<std::size_t>(p) - 1];
}
std::string_view name(ChunkStatus s) {
  return kChunkStatusNames[static_cast<std::size_t>(s)];
}
std::string_view name(OssProvider p) {
  return kProviderNames[static_cast<std::size_t>(p)];
}

std::optional<TaskStatus> task_status_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kTaskStatusNames.size(); ++i) {
    if (kTaskStatusNames[i] == text) return static_cast<TaskStatus>(i);
  }
  return std::nullopt;
}

std::optional<TaskPriority> task_priority_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kPriorityNames.size(); ++i) {
    // Undoes the shift in name(): "High" is found at i = 2 and gives 3.
    if (kPriorityNames[i] == text) return static_cast<TaskPriority>(i + 1);
  }
  return std::nullopt;
}

bool is_final(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

std::string format_time(UtcTime t) {
  return support::format_rfc3339_z(t);
}

// ---- ChunkInfo, UploadProgress

void ChunkInfo::write_json(json::Writer& w) const {
  // The key order is part of the stored form. The snapshot scan accepts records only with keys in
  // this order, so a reordered or added key has to change there too.
  w.begin_object();
  w.key("index").number(index);
  w.key("size").number(size);
  w.key("offset").number(offset);
  w.key("md5");
  write_optional_text(w, md5);
  w.key("status").string(name(status));
  w.key("retry_count").number(retry_count);
  w.key("upload_url");
  write_optional_text(w, upload_url);
  w.key("etag");
  write_optional_text(w, etag);
  w.end_object();
}

std::string ChunkInfo::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

void UploadProgress::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("uploaded_bytes").number(uploaded_bytes);
  w.key("total_bytes").number(total_bytes);
  w.key("speed").number(speed);
  w.key("eta");
  // An unknown eta is null, which keeps it apart from a known 0 seconds.
  if (eta) {
    w.number(*eta);
  } else {
    w.null();
  }
  w.key("percentage").number(percentage);  // NaN and infinities become null
  w.key("completed_chunks").number(completed_chunks);
  w.key("total_chunks").number(total_chunks);
  w.end_object();
}

std::string UploadProgress::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

std::string UploadProgress::debug() const {
  DebugStruct d("UploadProgress");
  d.raw("uploaded_bytes", std::to_string(uploaded_bytes)).raw("total_bytes", std::to_string(total_bytes));
  d.raw("speed", std::to_string(speed));
  // Optionals show as Some(12) or None.
  d.raw("eta", eta ? "Some(" + std::to_string(*eta) + ")" : std::string("None"));
  d.raw("percentage", debug_float(percentage));
  d.raw("completed_chunks", std::to_string(completed_chunks))
      .raw("total_chunks", std::to_string(total_chunks));
  return d.finish();
}

// ---- UploadTask

UploadTask UploadTask::make(std::string file_path, std::string remote_path, std::uint64_t file_size,
                            std::uint64_t chunk_size) {
  UploadTask t;
  // A zero part size would divide by zero; no caller passes one, so the whole file becomes one part.
  const std::uint64_t step = chunk_size == 0 ? file_size : chunk_size;
  // An empty file gets no parts. The test also keeps the division below from seeing a zero step,
  // which happens when both sizes are 0.
  if (file_size > 0) {
    // Rounds up without adding to file_size first, which could overflow for huge values. With
    // file_size 10 and step 4: 10 / 4 = 2, the remainder 2 adds one, so 3 parts at offsets 0, 4
    // and 8 with sizes 4, 4 and 2.
    const std::uint64_t count = file_size / step + (file_size % step != 0 ? 1 : 0);
    t.chunks.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      ChunkInfo c;
      c.index = i;
      c.offset = i * step;
      // i < count keeps the offset below file_size, so the subtraction cannot wrap and no part is
      // empty.
      c.size = std::min(step, file_size - c.offset);
      t.chunks.push_back(std::move(c));
    }
  }
  // One clock reading serves both stamps, so a new task has created_at equal to updated_at.
  const UtcTime now = support::now_utc();
  t.id = Uuid::new_v4();
  t.file_path = std::move(file_path);
  t.remote_path = std::move(remote_path);
  t.file_size = file_size;
  t.chunk_size = chunk_size;
  t.created_at = now;
  t.updated_at = now;
  return t;
}

void UploadTask::set_status(TaskStatus new_status) {
  set_status(new_status, support::now_utc());
}

void UploadTask::set_status(TaskStatus new_status, UtcTime now) {
  // Any status may follow any other; no transition is refused here.
  status = new_status;
  updated_at = now;
  if (new_status == TaskStatus::Uploading && !started_at) started_at = now;
  // The first final status fixes the stamp: a task that fails at 10:00 and completes at 10:30
  // keeps completed_at 10:00, while updated_at becomes 10:30.
  if (is_final(new_status) && !completed_at) completed_at = now;
}

std::expected<void, CommandError> UploadTask::write_json(json::Writer& w) const {
  // Has to come before begin_object, or a failure would leave a half-written object in the
  // caller's writer.
  if (!support::is_valid_utf8(file_path)) return std::unexpected(invalid_path_error());
  w.begin_object();
  w.key("id").string(id.to_string());
  w.key("file_path").string(file_path);
  w.key("remote_path").string(remote_path);
  w.key("file_size").number(file_size);
  w.key("file_md5");
  write_optional_text(w, file_md5);
  w.key("status").string(name(status));
  w.key("priority").string(name(priority));
  w.key("chunks").begin_array();
  for (const auto& c : chunks) c.write_json(w);
  w.end_array();
  w.key("chunk_size").number(chunk_size);
  w.key("upload_id");
  write_optional_text(w, upload_id);
  w.key("created_at").string(format_time(created_at));
  w.key("updated_at").string(format_time(updated_at));
  w.key("started_at");
  write_optional_time(w, started_at);
  w.key("completed_at");
  write_optional_time(w, completed_at);
  w.key("error");
  write_optional_error(w, error);
  w.key("retry_count").number(retry_count);
  w.key("max_retries").number(max_retries);
  w.key("metadata");
  write_metadata(w, metadata);
  w.key("is_retry").boolean(is_retry);
  w.end_object();
  return {};
}

std::expected<std::string, CommandError> UploadTask::to_json() const {
  json::Writer w;
  // On failure the local writer is dropped, so no partial text gets out.
  if (auto r = write_json(w); !r) return std::unexpected(r.error());
  return w.take();
}

// ---- TaskSnapshot, CompletedChunk, CheckpointInfo

std::expected<void, CommandError> TaskSnapshot::write_json(json::Writer& w) const {
  // Checked here as well as in the task's own write_json, which would fail only after the opening
  // brace and "task" key were already written. The two checks must stay the same for the ignored
  // result below to be sound.
  if (!support::is_valid_utf8(task.file_path)) return std::unexpected(invalid_path_error());
  w.begin_object().key("task");
  (void)task.write_json(w);  // checked above
  w.key("progress");
  progress.write_json(w);
  w.key("last_updated").string(format_time(last_updated));
  w.end_object();
  return {};
}

std::expected<std::string, CommandError> TaskSnapshot::to_json() const {
  json::Writer w;
  if (auto r = write_json(w); !r) return std::unexpected(r.error());
  return w.take();
}

void CompletedChunk::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("index").number(index);
  w.key("size").number(size);
  w.key("offset").number(offset);
  w.key("etag").string(etag);
  w.key("completed_at").string(format_time(completed_at));
  w.end_object();
}

CheckpointInfo CheckpointInfo::from_task(const UploadTask& task, std::optional<std::string> upload_id) {
  CheckpointInfo c;
  for (const auto& part : task.chunks) {
    // Only whole finished parts count; a part still uploading adds nothing. With parts of 4, 4 and
    // 2 bytes, the first and last Completed, the checkpoint lists two chunks, uploaded_bytes is 6
    // and total_chunks is 3.
    if (part.status != ChunkStatus::Completed) continue;
    c.completed_chunks.push_back(CompletedChunk{
        .index = part.index,
        .size = part.size,
        .offset = part.offset,
        .etag = part.etag.value_or(""),
        .completed_at = support::now_utc(),
    });
    c.uploaded_bytes += part.size;
  }
  c.task_id = task.id;
  c.file_path = task.file_path;
  c.remote_path = task.remote_path;
  c.file_size = task.file_size;
  c.file_md5 = task.file_md5;
  c.chunk_size = task.chunk_size;
  c.total_chunks = task.chunks.size();
  c.upload_id = std::move(upload_id);
  c.created_at = task.created_at;
  c.updated_at = support::now_utc();
  c.priority = task.priority;
  c.metadata = task.metadata;
  // Compares c.upload_id because the parameter has been moved from. The presence test is needed
  // since two absent optionals compare equal, which would attach an identity with no upload to
  // belong to.
  if (c.upload_id && c.upload_id == task.upload_id) c.file_identity = task.file_identity;
  return c;
}

std::expected<void, CommandError> CheckpointInfo::write_json(json::Writer& w) const {
  if (!support::is_valid_utf8(file_path)) return std::unexpected(invalid_path_error());
  w.begin_object();
  w.key("task_id").string(task_id.to_string());
  w.key("file_path").string(file_path);
  w.key("remote_path").string(remote_path);
  w.key("file_size").number(file_size);
  w.key("file_md5");
  write_optional_text(w, file_md5);
  w.key("chunk_size").number(chunk_size);
  w.key("total_chunks").number(total_chunks);
  w.key("uploaded_bytes").number(uploaded_bytes);
  w.key("completed_chunks").begin_array();
  for (const auto& c : completed_chunks) c.write_json(w);
  w.end_array();
  w.key("upload_id");
  write_optional_text(w, upload_id);
  w.key("created_at").string(format_time(created_at));
  w.key("updated_at").string(format_time(updated_at));
  w.key("priority").string(name(priority));
  w.key("metadata");
  write_metadata(w, metadata);
  // Left out entirely when absent, unlike file_md5 and upload_id, which are written as null.
  if (file_identity) {
    w.key("file_identity");
    file_identity->write_json(w);
  }
  w.end_object();
  return {};
}

void FileIdentity::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("size").number(size);
  w.key("modified_s").number(modified_s);
  w.key("modified_ns").number(modified_ns);
  w.key("device").number(device);
  w.key("inode").number(inode);
  w.end_object();
}

std::expected<std::string, CommandError> CheckpointInfo::to_json() const {
  json::Writer w;
  if (auto r = write_json(w); !r) return std::unexpected(r.error());
  return w.take();
}

}  // namespace tessora::upload
