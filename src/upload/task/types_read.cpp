// Readers of the upload records (declared in types.hpp), kept apart from the
// writers for size.
#include <array>

#include "support/json_record.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {
namespace {

using json::Context;
using json::Result;
using json::Value;

// Turns JSON values or JSON text into the upload records and enums, handing any error back in the
// Result. Text enters through a parse method, which gives json::from_text a decoder leading to the
// matching from_json. There a RecordReader fills a local record field by field, and finish()
// yields either that record or the error. Nested records, enums, ids and times are decoded by
// small reader functions passed to field(), with the Context handed down from level to level.
// Names become enum values by their position in a table, so table order and enumerator values must
// stay in step.
constexpr std::string_view kTaskStatusNames[] = {"Pending",   "Queued", "Uploading", "Paused",
                                                 "Completed", "Failed", "Cancelled"};
// Unlike the other tables, this one maps to values starting at 1: read_task_priority adds one to
// the position. Inserting a name anywhere but at the end shifts the value of those after it.
constexpr std::string_view kPriorityNames[] = {"Low", "Normal", "High", "Urgent"};
constexpr std::string_view kChunkStatusNames[] = {"Pending", "Uploading", "Completed", "Failed"};
constexpr std::string_view kProviderNames[] = {"Aliyun", "AwsS3"};

// The kind is checked before as_string(), so a number or object gets a type error naming what was
// expected, while a string that is no UUID gets the parser's own message.
Result<Uuid> read_uuid(const Value& v, const Context& cx) {
  if (v.kind() != json::Kind::String) return std::unexpected(json::invalid_type(v, "a UUID string", cx));
  auto id = Uuid::parse(v.as_string());
  if (!id) return std::unexpected(json::custom_error(v, id.error().message(), cx));
  return *id;
}

// Same two stages as read_uuid: a wrong JSON kind is a type error, a string that does not parse as
// RFC 3339 carries the parser's message.
Result<UtcTime> read_time(const Value& v, const Context& cx) {
  if (v.kind() != json::Kind::String) {
    return std::unexpected(json::invalid_type(v, "an RFC 3339 formatted date and time string", cx));
  }
  auto t = support::parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(json::custom_error(v, t.error(), cx));
  return *t;
}

// This and the forwarding readers below exist because from_json and the public enum readers are
// overloaded, with and without a Context. An overloaded name cannot be deduced as a template
// argument such as F in parse_text; a function with one signature can.
Result<CommandError> read_error(const Value& v, const Context& cx) {
  return CommandError::from_json(v, cx);
}
Result<ChunkInfo> read_chunk(const Value& v, const Context& cx) {
  return ChunkInfo::from_json(v, cx);
}
Result<CompletedChunk> read_completed(const Value& v, const Context& cx) {
  return CompletedChunk::from_json(v, cx);
}
Result<UploadTask> read_task(const Value& v, const Context& cx) {
  return UploadTask::from_json(v, cx);
}
Result<UploadProgress> read_progress(const Value& v, const Context& cx) {
  return UploadProgress::from_json(v, cx);
}
Result<OssConfig> read_oss_config(const Value& v, const Context& cx) {
  return OssConfig::from_json(v, cx);
}
// Named differently from read_task_priority on purpose: the same name and signature in this
// unnamed namespace would make calls ambiguous with the public function.
Result<TaskPriority> read_priority(const Value& v, const Context& cx) {
  return read_task_priority(v, cx);
}
Result<TaskStatus> read_status(const Value& v, const Context& cx) {
  return read_task_status(v, cx);
}
Result<ChunkStatus> read_part_status(const Value& v, const Context& cx) {
  return read_chunk_status(v, cx);
}
Result<OssProvider> read_provider(const Value& v, const Context& cx) {
  return read_oss_provider(v, cx);
}

// T has to be named by the caller since it appears only in the result; F is deduced from the
// decoder, which therefore must be a single function or a lambda.
template <class T, class F>
Result<T> parse_text(std::string_view text, F decode) {
  return json::from_text<T>(text, decode);
}

// The two file records share their fields and rules; only the record name
// differs.
template <class T>
Result<T> read_file_request(const Value& v, const Context& cx, std::string_view record) {
  // Both instantiations use this list, so a field added here must exist as a member in
  // CreateUploadTaskRequest and in BatchUploadFile.
  static constexpr std::string_view kFields[] = {"file_path", "remote_path", "priority", "metadata"};
  json::RecordReader r(v, cx, record, kFields);
  T out;
  r.field("file_path", out.file_path).field("remote_path", out.remote_path);
  r.field("priority", out.priority, read_priority).field("metadata", out.metadata);
  // The field() calls above are not checked one by one; a failure among them reaches the caller
  // through finish().
  return r.finish(std::move(out));
}

}  // namespace

// The position in kTaskStatusNames is the enumerator value itself: "Pending" gives 0 and
// "Cancelled" gives 6.
Result<TaskStatus> read_task_status(const Value& v, const Context& cx) {
  auto i = json::read_enum(v, cx, kTaskStatusNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<TaskStatus>(*i);
}

Result<TaskPriority> read_task_priority(const Value& v, const Context& cx) {
  auto i = json::read_enum(v, cx, kPriorityNames);
  if (!i) return std::unexpected(i.error());
  // Positions count from 0 but the enum from 1: "Low" is at 0 and becomes 1, "Urgent" is at 3 and
  // becomes 4. Without the addition each priority would come out one step too low.
  return static_cast<TaskPriority>(*i + 1);
}

// Chunk states have their own, shorter table, so equal names may have different values:
// "Completed" is 2 here but 4 as a task status.
Result<ChunkStatus> read_chunk_status(const Value& v, const Context& cx) {
  auto i = json::read_enum(v, cx, kChunkStatusNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<ChunkStatus>(*i);
}

// "Aliyun" gives 0 and "AwsS3" gives 1, cast without an offset.
Result<OssProvider> read_oss_provider(const Value& v, const Context& cx) {
  auto i = json::read_enum(v, cx, kProviderNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<OssProvider>(*i);
}

// kFields and the field() calls list the same names in the same order, as in the other records
// here. Keep the two together when adding a field, since existing data may depend on the
// positions.
Result<ChunkInfo> ChunkInfo::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"index",  "size",        "offset",     "md5",
                                                 "status", "retry_count", "upload_url", "etag"};
  json::RecordReader r(v, cx, "ChunkInfo", kFields);
  ChunkInfo c;
  r.field("index", c.index).field("size", c.size).field("offset", c.offset).field("md5", c.md5);
  r.field("status", c.status, read_part_status).field("retry_count", c.retry_count);
  r.field("upload_url", c.upload_url).field("etag", c.etag);
  return r.finish(std::move(c));
}

Result<ChunkInfo> ChunkInfo::parse(std::string_view text) {
  return parse_text<ChunkInfo>(text, read_chunk);
}

Result<UploadProgress> UploadProgress::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"uploaded_bytes", "total_bytes",      "speed",       "eta",
                                                 "percentage",     "completed_chunks", "total_chunks"};
  json::RecordReader r(v, cx, "UploadProgress", kFields);
  UploadProgress p;
  r.field("uploaded_bytes", p.uploaded_bytes).field("total_bytes", p.total_bytes).field("speed", p.speed);
  r.field("eta", p.eta).field("percentage", p.percentage);
  // Here completed_chunks is a plain count and needs no reader, whereas the field of that name in
  // CheckpointInfo holds CompletedChunk records.
  r.field("completed_chunks", p.completed_chunks).field("total_chunks", p.total_chunks);
  return r.finish(std::move(p));
}

Result<UploadProgress> UploadProgress::parse(std::string_view text) {
  return parse_text<UploadProgress>(text, read_progress);
}

// Decodes the task with its nested parts and error in one pass; a failure in a nested reader fails
// the whole task, so no partly filled task is returned.
Result<UploadTask> UploadTask::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {
      "id",     "file_path",   "remote_path", "file_size",  "file_md5",   "status",     "priority",
      "chunks", "chunk_size",  "upload_id",   "created_at", "updated_at", "started_at", "completed_at",
      "error",  "retry_count", "max_retries", "metadata",   "is_retry"};
  json::RecordReader r(v, cx, "UploadTask", kFields);
  UploadTask t;
  r.field("id", t.id, read_uuid).field("file_path", t.file_path).field("remote_path", t.remote_path);
  r.field("file_size", t.file_size).field("file_md5", t.file_md5);
  r.field("status", t.status, read_status).field("priority", t.priority, read_priority);
  // read_chunk decodes a single ChunkInfo; going through the list is left to field().
  r.field("chunks", t.chunks, read_chunk).field("chunk_size", t.chunk_size).field("upload_id", t.upload_id);
  r.field("created_at", t.created_at, read_time).field("updated_at", t.updated_at, read_time);
  r.field("started_at", t.started_at, read_time).field("completed_at", t.completed_at, read_time);
  r.field("error", t.error, read_error);
  r.field("retry_count", t.retry_count).field("max_retries", t.max_retries).field("metadata", t.metadata);
  r.field("is_retry", t.is_retry);
  return r.finish(std::move(t));
}

Result<UploadTask> UploadTask::parse(std::string_view text) {
  return parse_text<UploadTask>(text, read_task);
}

// Nests deepest of the records: the snapshot reads a task through read_task, which in turn reads
// its chunks through read_chunk.
Result<TaskSnapshot> TaskSnapshot::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"task", "progress", "last_updated"};
  json::RecordReader r(v, cx, "TaskSnapshot", kFields);
  TaskSnapshot s;
  r.field("task", s.task, read_task).field("progress", s.progress, read_progress);
  r.field("last_updated", s.last_updated, read_time);
  return r.finish(std::move(s));
}

Result<TaskSnapshot> TaskSnapshot::parse(std::string_view text) {
  // The lambda picks the overload taking a Context, doing the job the named forwarding readers do
  // elsewhere.
  return parse_text<TaskSnapshot>(
      text, [](const Value& v, const Context& cx) { return TaskSnapshot::from_json(v, cx); });
}

Result<CompletedChunk> CompletedChunk::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"index", "size", "offset", "etag", "completed_at"};
  json::RecordReader r(v, cx, "CompletedChunk", kFields);
  CompletedChunk c;
  r.field("index", c.index).field("size", c.size).field("offset", c.offset).field("etag", c.etag);
  r.field("completed_at", c.completed_at, read_time);
  return r.finish(std::move(c));
}

Result<CheckpointInfo> CheckpointInfo::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {
      "task_id",    "file_path",    "remote_path",    "file_size",        "file_md5",
      "chunk_size", "total_chunks", "uploaded_bytes", "completed_chunks", "upload_id",
      "created_at", "updated_at",   "priority",       "metadata"};
  json::RecordReader r(v, cx, "CheckpointInfo", kFields);
  CheckpointInfo c;
  r.field("task_id", c.task_id, read_uuid)
      .field("file_path", c.file_path)
      .field("remote_path", c.remote_path);
  r.field("file_size", c.file_size).field("file_md5", c.file_md5).field("chunk_size", c.chunk_size);
  r.field("total_chunks", c.total_chunks).field("uploaded_bytes", c.uploaded_bytes);
  // Each entry is a full CompletedChunk with its own ETag and time, not just a part number.
  r.field("completed_chunks", c.completed_chunks, read_completed).field("upload_id", c.upload_id);
  r.field("created_at", c.created_at, read_time).field("updated_at", c.updated_at, read_time);
  r.field("priority", c.priority, read_priority).field("metadata", c.metadata);
  // Not one of the positional fields: checkpoints written before it was kept read unchanged.
  if (v.kind() == json::Kind::Object && !r.failed()) {
    // find() is asked only on an object. After an earlier field failure the lookup is skipped, so
    // finish() reports that first error instead of one from the identity. A missing key and an
    // explicit null are treated alike: file_identity keeps its default.
    if (const Value* identity = v.find("file_identity");
        identity != nullptr && identity->kind() != json::Kind::Null) {
      auto read = FileIdentity::from_json(*identity, cx);
      // A present but malformed identity rejects the whole checkpoint rather than being dropped.
      if (!read) return std::unexpected(std::move(read.error()));
      c.file_identity = std::move(*read);
    }
  }
  return r.finish(std::move(c));
}

// Once a checkpoint carries an identity, it is read by the same record rules as the others,
// through its own RecordReader.
Result<FileIdentity> FileIdentity::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"size", "modified_s", "modified_ns", "device", "inode"};
  json::RecordReader r(v, cx, "FileIdentity", kFields);
  FileIdentity f;
  r.field("size", f.size).field("modified_s", f.modified_s).field("modified_ns", f.modified_ns);
  r.field("device", f.device).field("inode", f.inode);
  return r.finish(std::move(f));
}

Result<CheckpointInfo> CheckpointInfo::parse(std::string_view text) {
  return parse_text<CheckpointInfo>(
      text, [](const Value& v, const Context& cx) { return CheckpointInfo::from_json(v, cx); });
}

Result<OssConfig> OssConfig::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"provider"};
  json::RecordReader r(v, cx, "OssConfig", kFields);
  OssConfig c;
  r.field("provider", c.provider, read_provider);
  return r.finish(std::move(c));
}

// Shares its decoding with BatchUploadFile; the record name passed along is the only difference.
Result<CreateUploadTaskRequest> CreateUploadTaskRequest::from_json(const Value& v, const Context& cx) {
  return read_file_request<CreateUploadTaskRequest>(v, cx, "CreateUploadTaskRequest");
}

Result<BatchUploadFile> BatchUploadFile::from_json(const Value& v, const Context& cx) {
  return read_file_request<BatchUploadFile>(v, cx, "BatchUploadFile");
}

// The default priority is only decoded here. It is not copied into the files, so whoever uses the
// request has to combine the two.
Result<BatchUploadRequest> BatchUploadRequest::from_json(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"files", "oss_config", "default_priority"};
  json::RecordReader r(v, cx, "BatchUploadRequest", kFields);
  BatchUploadRequest b;
  // Decodes one file of the batch; an error in it fails the whole request.
  r.field("files", b.files,
          [](const Value& f, const Context& c) { return BatchUploadFile::from_json(f, c); });
  r.field("oss_config", b.oss_config, read_oss_config);
  r.field("default_priority", b.default_priority, read_priority);
  return r.finish(std::move(b));
}

// Readers without a context read stored text.
Result<TaskStatus> read_task_status(const Value& v) {
  // Context{} is a temporary that lives until this call returns, so the Result must not refer to
  // it.
  return read_task_status(v, Context{});
}
Result<TaskPriority> read_task_priority(const Value& v) {
  return read_task_priority(v, Context{});
}
Result<ChunkStatus> read_chunk_status(const Value& v) {
  return read_chunk_status(v, Context{});
}
Result<OssProvider> read_oss_provider(const Value& v) {
  return read_oss_provider(v, Context{});
}
Result<ChunkInfo> ChunkInfo::from_json(const Value& v) {
  // The second argument selects the overload with a Context, so this is a forward and not a
  // recursion; the overloads below work the same way.
  return from_json(v, Context{});
}
Result<UploadProgress> UploadProgress::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<UploadTask> UploadTask::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<TaskSnapshot> TaskSnapshot::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<CompletedChunk> CompletedChunk::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<CheckpointInfo> CheckpointInfo::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<OssConfig> OssConfig::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<CreateUploadTaskRequest> CreateUploadTaskRequest::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<BatchUploadFile> BatchUploadFile::from_json(const Value& v) {
  return from_json(v, Context{});
}
Result<BatchUploadRequest> BatchUploadRequest::from_json(const Value& v) {
  return from_json(v, Context{});
}

}  // namespace tessora::upload
