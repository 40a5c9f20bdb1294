// In-place patching of stored task snapshots with SQLite's JSON functions: the path rule, batched field
// writes (one UPDATE of nested json_set calls, then the `$.last_updated` stamp), single-field reads, the
// status write with its time stamps, and part-field writes.
//
// Owns these statements only; a snapshot is never read whole, decoded and written back here. Paths and
// values are always bound as parameters; only parameter numbers and the json_set nesting vary in the SQL.
// Failures are returned as Database errors, never logged (except the status row upsert, which only warns).
//
// Thread safety: every function may be called from any thread. Each batch is one atomic statement, so
// overlapping calls never lose each other's fields; a later write of the same path wins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/uuid.hpp"
#include "upload/store/database/core.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload::database {

inline constexpr std::string_view kSqliteJsonTarget = "sync_lib::upload::database::sqlite_json";

// The error of the path helpers; only `InvalidPath` is produced today.
class SqliteJsonError {
 public:
  enum class Kind { InvalidPath, FieldNotFound, InvalidValue, DatabaseFailure };
  SqliteJsonError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // "Invalid JSONPath: ", "JSON field not found: ", "Invalid JSON value: " or "Database operation failed: "
  // followed by the text.
  [[nodiscard]] std::string display() const;

 private:
  Kind kind_;
  std::string text_;
};

// One change: a JSON path and the JSON text of the new value (a string value comes quoted).
struct FieldUpdate {
  std::string path;
  std::string value_json;
};

// One change of a part record inside `task.chunks`: the ChunkInfo key, the part's index, the value's JSON.
struct ChunkFieldUpdate {
  std::string field;
  std::uint64_t index = 0;
  std::string value_json;
};

// "" fails with InvalidPath "Empty path"; a path not starting with "$" gets "$." in front; then only Unicode
// letters and digits and "$", ".", "[", "]", "_" are allowed (InvalidPath "Invalid SQLite JSONPath format: "
// + the normalized path). Structure is left for SQLite to judge.
[[nodiscard]] std::expected<std::string, SqliteJsonError> normalize_json_path(std::string_view path);

// Sets every field of the snapshot of `task_id` in one statement (later updates of one path win), then
// stamps "$.last_updated" and the row's updated_at. All or nothing: a bad path or value, or a missing or
// unreadable snapshot, changes nothing. An empty list changes nothing and succeeds.
// Errors: "Invalid JSONPath '<path>': <SqliteJsonError>", "Failed to batch update task <id>: ...",
// "Task <id> not found or has invalid JSON", "Failed to update last_updated for task <id>: ...".
[[nodiscard]] std::expected<void, CommandError> update_snapshot_fields(
    const TaskDbPool& pool, const Uuid& task_id, const std::vector<FieldUpdate>& updates);

// One field of the stored snapshot as text: none for an absent member, JSON null, the string "null" and a
// missing or unreadable snapshot; strings without their outer quotes; numbers in SQLite's text form; objects
// and arrays as JSON. Errors: "Invalid JSONPath: <SqliteJsonError>", "Failed to get field '<path>' for task
// <id>: ...", "Failed to parse field value for '<path>': ...".
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> read_snapshot_field(
    const TaskDbPool& pool, const Uuid& task_id, std::string_view path);

// Writes `$.task.status` and `$.task.updated_at` (and `started_at` for Uploading or `completed_at` for a
// final status while unset; for Completed `$.task.error` becomes null), then upserts the status row while the
// snapshot is still stored (a failure there is only logged at WARN). Errors: those of read_snapshot_field and
// update_snapshot_fields; the status row is then left alone.
[[nodiscard]] std::expected<void, CommandError> sync_task_status_json(const TaskDbPool& pool,
                                                                      const Uuid& task_id, TaskStatus status);

// The state manager's status write: sync_task_status_json, then upsert_stored_task_status whatever the first
// gave, with the same results and log lines as the two calls, in one commit.
struct TaskStatusWrite {
  std::expected<void, CommandError> synced;
  std::expected<std::uint64_t, CommandError> row;
};
[[nodiscard]] TaskStatusWrite write_task_status(const TaskDbPool& pool, const Uuid& task_id,
                                                TaskStatus status);

// One status write of sync_task_statuses.
struct StatusChange {
  Uuid task_id;
  TaskStatus status = TaskStatus::Pending;
};

// sync_task_status_json for each change, in order, in one transaction on one connection: one commit for the
// whole list. One result per change (its snapshot write's; a failed status row only warns). The whole call
// fails, with nothing kept, when the transaction cannot begin or commit or SQLite rolls it back: Database
// "Failed to write task statuses: ..." or the failed statement's error.
[[nodiscard]] std::expected<std::vector<std::expected<void, CommandError>>, CommandError> sync_task_statuses(
    const TaskDbPool& pool, std::span<const StatusChange> changes);

// The snapshot half of sync_task_status_json: the same fields and stamps, no status row.
[[nodiscard]] std::expected<void, CommandError> patch_snapshot_status(const TaskDbPool& pool,
                                                                      const Uuid& task_id, TaskStatus status);

// ("$.task.chunks[<index>].<field>", value) per update, in order.
[[nodiscard]] std::vector<FieldUpdate> build_chunk_json_paths(const std::vector<ChunkFieldUpdate>& updates);

// update_snapshot_fields over build_chunk_json_paths, refusing (changing nothing) when a part index is not
// inside the stored `task.chunks`, so a part write never appends a part: "Chunk <i> not found in task <id>".
// An empty list succeeds at once.
[[nodiscard]] std::expected<void, CommandError> update_chunk_fields(
    const TaskDbPool& pool, const Uuid& task_id, const std::vector<ChunkFieldUpdate>& updates);

}  // namespace tessora::upload::database
