// Queries and maintenance over the `task_status` table: ids by status, counts, the listing of status
// records, the snapshot texts of one status, clearing and rebuilding; and the two status passes of the
// process lifetime (start-up: Uploading/Paused become Failed; shutdown: Uploading becomes Paused) with the
// opening of the database at start-up.
//
// Owns these statements only; snapshot texts pass through unparsed (except the rebuild, which reads
// `task.status`). Failures are returned, not logged, apart from the start-up pass inside
// open_database_block, which logs and goes on.
//
// Thread safety: every function may be called from any thread. delete_all_upload_tasks and
// rebuild_task_status_rows each hold one connection in a `BEGIN IMMEDIATE` transaction; the rebuild reads the
// snapshots on a second pooled connection meanwhile (WAL lets that reader through).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/uuid.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload::database {

inline constexpr std::string_view kQueryHelpersTarget = "sync_lib::upload::database::query_helpers";

// One status row with the times of its task's snapshot row ("" when the task has no snapshot).
struct TaskStatusRecord {
  std::string task_id;
  std::string status;
  std::string created_at;
  std::string updated_at;

  // {"task_id":..,"status":..,"created_at":..,"updated_at":..}.
  void write_json(json::Writer& w) const;
  friend bool operator==(const TaskStatusRecord&, const TaskStatusRecord&) = default;
};

struct TaskStatusStatistics {
  std::uint64_t total = 0;  // every row, status texts outside the seven names included
  std::uint64_t pending = 0;
  std::uint64_t queued = 0;
  std::uint64_t uploading = 0;
  std::uint64_t paused = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;

  // {"total":..,"pending":..,...,"cancelled":..}.
  void write_json(json::Writer& w) const;
  friend bool operator==(const TaskStatusStatistics&, const TaskStatusStatistics&) = default;
};

// Ids of the rows with exactly `status`, in the database's row order; texts that are not UUIDs are dropped
// silently. DEBUG "Found <n> tasks with status '<status>'". Errors: "Failed to get tasks by status
// '<status>': ...", "Failed to parse task_id: ...".
[[nodiscard]] std::expected<std::vector<support::Uuid>, CommandError> get_task_ids_by_status(
    const TaskDbPool& pool, std::string_view status);

// The rows of get_task_id_strings_by_status, in the same order, each handed to `visit` while the query
// runs with the snapshot text stored under "upload:" + the id text as stored (none when there is no such
// row; an id written in another form than the hyphenated lower case finds none here). The same errors; DEBUG
// "Retrieved task snapshot for task <id text>" per snapshot found, and "Found <n> tasks with status
// '<status>'" after the last row. On an error no further row is visited. Texts are valid only during
// their call. Yields the rows visited. `expected_rows` (the rows the caller expects, 0 when unknown) sizes
// the connection's page cache for the query's time; it changes nothing else.
using StatusRowVisitor =
    std::function<void(std::string_view task_id, std::optional<std::string_view> snapshot_json)>;
[[nodiscard]] std::expected<std::size_t, CommandError> for_each_task_with_status(
    const TaskDbPool& pool, std::string_view status, const StatusRowVisitor& visit,
    std::size_t expected_rows = 0);

// As get_task_ids_by_status, keeping every id text as stored.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> get_task_id_strings_by_status(
    const TaskDbPool& pool, std::string_view status);

// Status text -> row count. DEBUG "Task count by status: {"Pending": 1, ...}". Errors: "Failed to get task
// count by status: ...", "Failed to parse status: ...", "Failed to parse count: ...".
[[nodiscard]] std::expected<std::map<std::string, std::int64_t>, CommandError> get_status_counts(
    const TaskDbPool& pool);

// The statistics record of get_status_counts.
[[nodiscard]] std::expected<TaskStatusStatistics, CommandError> count_tasks_by_status(const TaskDbPool& pool);

// Every status row, most recently updated snapshot first (rows without a snapshot last). DEBUG "Retrieved <n>
// task status records". Errors: "Failed to get all task status: ...", "Failed to parse <column>: ...".
[[nodiscard]] std::expected<std::vector<TaskStatusRecord>, CommandError> list_task_status_records(
    const TaskDbPool& pool);

// (id text, stored snapshot text) for the rows of `status` whose id is a UUID and whose snapshot exists.
// DEBUG "Retrieved <n> task data records with status '<status>'".
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, CommandError>
get_task_data_by_status(const TaskDbPool& pool, std::string_view status);

// One transaction: every "upload:%" kv row and every status row; yields both counts added. Checkpoints stay.
// DEBUG "Cleared <n> total records (snapshots + status)".
[[nodiscard]] std::expected<std::uint64_t, CommandError> delete_all_upload_tasks(const TaskDbPool& pool);

// Every status row, outside a transaction. DEBUG "Cleared <n> upload task status records".
[[nodiscard]] std::expected<std::uint64_t, CommandError> clear_task_status_table(const TaskDbPool& pool);

// One transaction: empties the table and inserts (id, `task.status`) for every readable snapshot (unreadable
// ones are skipped); yields the number of snapshots read, skipped ones included. On failure the table keeps
// its old rows. DEBUG "Rebuilt task_status table from <n> snapshots".
[[nodiscard]] std::expected<std::uint64_t, CommandError> rebuild_task_status_rows(const TaskDbPool& pool);

// Start-up pass over the uploads the last run left under way: every row "Uploading" (a crash) or "Paused"
// (the exit pass) whose snapshot still reads "Uploading" becomes "Queued", so the manager queues it again;
// every other such row (paused by the user, or without a readable snapshot) becomes "Failed". Rows and the
// snapshots' `task.status` both change (a final status with the completion stamp; a snapshot that cannot be
// patched is logged at WARN and the pass goes on). INFO "Queued <n> uploads the last run ended under way"
// when n > 0, DEBUG "Cleaned up incomplete tasks on startup". The first failed read or row write ends the
// pass and is returned; nothing is undone.
[[nodiscard]] std::expected<void, CommandError> cleanup_incomplete_tasks_on_startup(const TaskDbPool& pool);

// Shutdown pass: every row "Uploading" becomes "Paused" (rows only). DEBUG "Cleaned up incomplete tasks on
// shutdown". The first failure ends the pass and is returned.
[[nodiscard]] std::expected<void, CommandError> cleanup_incomplete_tasks_on_shutdown(const TaskDbPool& pool);

// The exit handler's step: the shutdown pass, a failure logged at ERROR (target "sync_lib") as
// "Failed to cleanup tasks on shutdown: <error>". Never fails.
void run_shutdown_cleanup(const TaskDbPool& pool);

// connect_task_database, then the start-up pass; a failed pass is logged at ERROR (target "sync_lib") as
// "Failed to cleanup tasks on startup: <error>" and the pool is still yielded.
[[nodiscard]] std::expected<TaskDbPool, CommandError> open_database_block(const std::string& path,
                                                                          PoolOptions options = {});

}  // namespace tessora::upload::database
