// The upload records every other module speaks in: task states and priorities, planned parts, progress,
// the upload task, its stored snapshot, the multipart checkpoint and the command request records.
//
// Owns their construction rules (`UploadTask::make`, `set_status`, `CheckpointInfo::from_task`) and their
// JSON forms: compact, keys in field order, absent optionals written as `null`; read in object form (any key
// order, unknown keys skipped, repeated keys rejected) or array form (every field in order). Reading failures
// are `json::Error` values carrying the reader's text and position; callers map them to `Serialization`.
// Readers without a context read stored text; command arguments pass json::Context{json::Source::Argument}.
// This module does no I/O, does not log and knows nothing of storage, events or scheduling.
//
// Thread safety: plain value types, copied deeply.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "upload/task/error.hpp"

namespace tessora::json {
struct Context;  // support/json_record.hpp: where a value came from (stored text or command argument)
}  // namespace tessora::json

namespace tessora::upload {

using support::UtcTime;
using support::Uuid;
// Free-form text values of a task; written as a JSON object.
using Metadata = std::map<std::string, std::string>;

// ---- Enumerations. Text form = the name; JSON = the name as a string; read from the name as a string or
// from an object whose single member is the name with value null.

enum class TaskStatus : std::uint8_t { Pending, Queued, Uploading, Paused, Completed, Failed, Cancelled };
// Ordered by the number, which is also the stored byte; a greater number is more urgent.
enum class TaskPriority : std::uint8_t { Low = 1, Normal = 2, High = 3, Urgent = 4 };
enum class ChunkStatus : std::uint8_t { Pending, Uploading, Completed, Failed };
// The two storage services; only ever read from JSON.
enum class OssProvider : std::uint8_t { Aliyun, AwsS3 };

[[nodiscard]] std::string_view name(TaskStatus s);
[[nodiscard]] std::string_view name(TaskPriority p);
[[nodiscard]] std::string_view name(ChunkStatus s);
[[nodiscard]] std::string_view name(OssProvider p);

// Exact, case-sensitive name lookups.
[[nodiscard]] std::optional<TaskStatus> task_status_from_name(std::string_view text);
[[nodiscard]] std::optional<TaskPriority> task_priority_from_name(std::string_view text);

// True for Completed, Failed and Cancelled.
[[nodiscard]] bool is_final(TaskStatus s);

// Readers of the enumerations (also for command arguments). Unknown names fail with the unknown-variant
// text listing the accepted names in declaration order.
[[nodiscard]] std::expected<TaskStatus, json::Error> read_task_status(const json::Value& v);
[[nodiscard]] std::expected<TaskStatus, json::Error> read_task_status(const json::Value& v,
                                                                      const json::Context& cx);
[[nodiscard]] std::expected<TaskPriority, json::Error> read_task_priority(const json::Value& v);
[[nodiscard]] std::expected<TaskPriority, json::Error> read_task_priority(const json::Value& v,
                                                                          const json::Context& cx);
[[nodiscard]] std::expected<ChunkStatus, json::Error> read_chunk_status(const json::Value& v);
[[nodiscard]] std::expected<ChunkStatus, json::Error> read_chunk_status(const json::Value& v,
                                                                        const json::Context& cx);
[[nodiscard]] std::expected<OssProvider, json::Error> read_oss_provider(const json::Value& v);
[[nodiscard]] std::expected<OssProvider, json::Error> read_oss_provider(const json::Value& v,
                                                                        const json::Context& cx);

// ---- Part and progress records.

struct ChunkInfo {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> md5;
  ChunkStatus status = ChunkStatus::Pending;
  std::uint32_t retry_count = 0;
  std::optional<std::string> upload_url;
  std::optional<std::string> etag;

  void write_json(json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static std::expected<ChunkInfo, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<ChunkInfo, json::Error> from_json(const json::Value& v,
                                                                       const json::Context& cx);
  [[nodiscard]] static std::expected<ChunkInfo, json::Error> parse(std::string_view text);
  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

struct UploadProgress {
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed = 0;           // bytes per second
  std::optional<std::uint64_t> eta;  // seconds
  double percentage = 0;             // 0 to 100; written as null when not finite
  std::uint64_t completed_chunks = 0;
  std::uint64_t total_chunks = 0;

  void write_json(json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  // "UploadProgress { uploaded_bytes: 1, ..., total_chunks: 3 }".
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] static std::expected<UploadProgress, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<UploadProgress, json::Error> from_json(const json::Value& v,
                                                                            const json::Context& cx);
  [[nodiscard]] static std::expected<UploadProgress, json::Error> parse(std::string_view text);
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// ---- The upload task.

// What a multipart upload was started from: the file's size, modification time and identity (device and
// inode). A run compares the file it reads with it; a different one means the file changed during the upload.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  void write_json(json::Writer& w) const;
  [[nodiscard]] static std::expected<FileIdentity, json::Error> from_json(const json::Value& v,
                                                                          const json::Context& cx);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct UploadTask {
  Uuid id;
  std::string file_path;  // local path bytes; written as text (must be UTF-8 to be written)
  std::string remote_path;
  std::uint64_t file_size = 0;
  std::optional<std::string> file_md5;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Normal;
  std::vector<ChunkInfo> chunks;
  std::uint64_t chunk_size = 0;
  std::optional<std::string> upload_id;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> completed_at;
  std::optional<CommandError> error;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 10;
  Metadata metadata;
  bool is_retry = false;
  // The file the task's multipart upload (`upload_id`) was started from. Kept in the checkpoint, not in the
  // task's own JSON: it belongs to the upload, and the checkpoint brings it back with the upload id.
  std::optional<FileIdentity> file_identity;

  // A new Pending, Normal task with a random v4 id, created_at == updated_at == now, max_retries 10 and the
  // part plan: ceil(file_size / chunk_size) parts (none for an empty file), part i at i * chunk_size, the
  // last one holding the remainder. REQUIRES: chunk_size >= 1 (a chunk_size of 0 is treated as one part per
  // file).
  [[nodiscard]] static UploadTask make(std::string file_path, std::string remote_path,
                                       std::uint64_t file_size, std::uint64_t chunk_size);

  // Sets status and updated_at = now; stamps started_at on the first Uploading and completed_at on the first
  // final status. Never clears either stamp.
  void set_status(TaskStatus new_status);
  // The same with the caller's clock reading (the store stamps several changes with one instant).
  void set_status(TaskStatus new_status, UtcTime now);

  // Fails only with Serialization "path contains invalid UTF-8 characters" (then nothing is written).
  [[nodiscard]] std::expected<void, CommandError> write_json(json::Writer& w) const;
  [[nodiscard]] std::expected<std::string, CommandError> to_json() const;
  [[nodiscard]] static std::expected<UploadTask, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<UploadTask, json::Error> from_json(const json::Value& v,
                                                                        const json::Context& cx);
  [[nodiscard]] static std::expected<UploadTask, json::Error> parse(std::string_view text);
  friend bool operator==(const UploadTask&, const UploadTask&) = default;
};

// ---- Stored forms.

// The stored form of a task (kv key "upload:" + id).
struct TaskSnapshot {
  UploadTask task;
  UploadProgress progress;
  UtcTime last_updated{};

  [[nodiscard]] std::expected<void, CommandError> write_json(json::Writer& w) const;
  [[nodiscard]] std::expected<std::string, CommandError> to_json() const;
  [[nodiscard]] static std::expected<TaskSnapshot, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<TaskSnapshot, json::Error> from_json(const json::Value& v,
                                                                          const json::Context& cx);
  [[nodiscard]] static std::expected<TaskSnapshot, json::Error> parse(std::string_view text);
  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

// One uploaded part inside a checkpoint.
struct CompletedChunk {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::string etag;  // may be empty
  UtcTime completed_at{};

  void write_json(json::Writer& w) const;
  [[nodiscard]] static std::expected<CompletedChunk, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<CompletedChunk, json::Error> from_json(const json::Value& v,
                                                                            const json::Context& cx);
  friend bool operator==(const CompletedChunk&, const CompletedChunk&) = default;
};

// The resumable state of a multipart upload (kv key "checkpoint:" + task id).
struct CheckpointInfo {
  Uuid task_id;
  std::string file_path;
  std::string remote_path;
  std::uint64_t file_size = 0;
  std::optional<std::string> file_md5;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t uploaded_bytes = 0;
  std::vector<CompletedChunk> completed_chunks;
  std::optional<std::string> upload_id;
  UtcTime created_at{};
  UtcTime updated_at{};
  TaskPriority priority = TaskPriority::Normal;
  Metadata metadata;
  // Written only when known ("file_identity"); checkpoints without it read as before.
  std::optional<FileIdentity> file_identity;

  // One completed chunk per Completed part, in part order (etag or ""; completed_at = now, read per part);
  // uploaded_bytes their sum; total_chunks all parts; upload_id as given; updated_at = now; the task's
  // file identity when `upload_id` is the task's own.
  [[nodiscard]] static CheckpointInfo from_task(const UploadTask& task, std::optional<std::string> upload_id);

  [[nodiscard]] std::expected<void, CommandError> write_json(json::Writer& w) const;
  [[nodiscard]] std::expected<std::string, CommandError> to_json() const;
  [[nodiscard]] static std::expected<CheckpointInfo, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<CheckpointInfo, json::Error> from_json(const json::Value& v,
                                                                            const json::Context& cx);
  [[nodiscard]] static std::expected<CheckpointInfo, json::Error> parse(std::string_view text);
  friend bool operator==(const CheckpointInfo&, const CheckpointInfo&) = default;
};

// ---- Command request records (read from command arguments; never written).

// The `oss_config` of a batch request; read, then not used (the build region decides the service).
struct OssConfig {
  OssProvider provider = OssProvider::Aliyun;
  [[nodiscard]] static std::expected<OssConfig, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<OssConfig, json::Error> from_json(const json::Value& v,
                                                                       const json::Context& cx);
};

struct CreateUploadTaskRequest {
  std::string file_path;
  std::string remote_path;
  std::optional<TaskPriority> priority;
  std::optional<Metadata> metadata;
  [[nodiscard]] static std::expected<CreateUploadTaskRequest, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<CreateUploadTaskRequest, json::Error> from_json(const json::Value& v,
                                                                                     const json::Context& cx);
};

// One file of a batch: the fields of CreateUploadTaskRequest.
struct BatchUploadFile {
  std::string file_path;
  std::string remote_path;
  std::optional<TaskPriority> priority;
  std::optional<Metadata> metadata;
  [[nodiscard]] static std::expected<BatchUploadFile, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<BatchUploadFile, json::Error> from_json(const json::Value& v,
                                                                             const json::Context& cx);
};

struct BatchUploadRequest {
  std::vector<BatchUploadFile> files;
  OssConfig oss_config;
  std::optional<TaskPriority> default_priority;
  [[nodiscard]] static std::expected<BatchUploadRequest, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<BatchUploadRequest, json::Error> from_json(const json::Value& v,
                                                                                const json::Context& cx);
};

// ---- Helpers shared with the event and store modules.

// RFC 3339 text ending in "Z" (fraction of 3, 6 or 9 digits only when the second is not whole).
[[nodiscard]] std::string format_time(UtcTime t);

}  // namespace tessora::upload

// `{}` formats the enumerations by name (their debug form, too).
template <>
struct fmt::formatter<tessora::upload::TaskStatus> : fmt::formatter<std::string_view> {
  auto format(tessora::upload::TaskStatus v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessora::upload::name(v), ctx);
  }
};
template <>
struct fmt::formatter<tessora::upload::TaskPriority> : fmt::formatter<std::string_view> {
  auto format(tessora::upload::TaskPriority v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessora::upload::name(v), ctx);
  }
};
template <>
struct fmt::formatter<tessora::upload::ChunkStatus> : fmt::formatter<std::string_view> {
  auto format(tessora::upload::ChunkStatus v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessora::upload::name(v), ctx);
  }
};
