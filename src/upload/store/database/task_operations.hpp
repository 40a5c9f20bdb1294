// Per-task rows of the task database: the stored snapshot (kv key "upload:" + id) and the status row
// (`task_status`), plus the listing of every stored snapshot.
//
// Owns these row-level reads and writes only. Snapshot texts are opaque here: the caller serialises and
// parses them; status texts are stored verbatim. Failures are returned, never logged.
//
// Thread safety: every function may be called from any thread; each runs one statement on one pooled
// connection, without a transaction, so a snapshot and its status row may be seen changed one at a time.
// save_task_records is the exception: one transaction for a whole list of new tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/uuid.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload::database {

inline constexpr std::string_view kTaskOperationsTarget = "sync_lib::upload::database::task_operations";

using support::Uuid;

// "upload:" + the hyphenated lower-case id.
[[nodiscard]] std::string snapshot_key(const Uuid& task_id);

// (task id, stored text) for every row whose key is exactly "upload:" followed by a UUID text, in key
// order; other rows are skipped silently and left in place. Logs DEBUG "Retrieved <n> task snapshots".
// Errors: those of kv_get_by_prefix("upload:").
[[nodiscard]] std::expected<std::vector<std::pair<Uuid, std::string>>, CommandError> get_all_task_snapshots(
    const TaskDbPool& pool);

// What get_all_task_snapshots answers, handed to `visit` one row at a time while the query runs, so that
// no list of all rows is kept: the same rows, order, errors and DEBUG lines ("Retrieved <n> items with
// prefix 'upload:'" and "Retrieved <n> task snapshots", after the last row). On an error no further row is
// visited. The text is valid only during its call. Yields the number of rows visited.
using SnapshotVisitor = std::function<void(const Uuid& task_id, std::string_view snapshot_json)>;
[[nodiscard]] std::expected<std::size_t, CommandError> for_each_task_snapshot(const TaskDbPool& pool,
                                                                              const SnapshotVisitor& visit);

// kv_set of the snapshot text, then DEBUG "Saved task snapshot for task <id>".
[[nodiscard]] std::expected<void, CommandError> save_task_snapshot(const TaskDbPool& pool,
                                                                   const Uuid& task_id,
                                                                   std::string_view snapshot_json);

// A new task's two rows: its snapshot text and its status text.
struct TaskRecord {
  Uuid task_id;
  std::string snapshot_json;
  std::string status;
};

// How one record of save_task_records fared: the snapshot write (its failure means nothing of the record
// was kept) and the status row (only tried after a stored snapshot).
struct TaskRecordOutcome {
  std::expected<void, CommandError> snapshot;
  std::expected<void, CommandError> status;
};

// Writes every record as save_task_snapshot then upsert_task_status would, with the same statements, texts
// and DEBUG lines, but in one transaction on one connection: one commit for the whole list. Answers one
// outcome per record, in order. When the transaction cannot begin or commit, or SQLite rolls it back after
// a failed statement, every record fails with "Failed to set key '<key>': ..." and nothing is kept.
[[nodiscard]] std::vector<TaskRecordOutcome> save_task_records(const TaskDbPool& pool,
                                                               std::span<const TaskRecord> records);

// The stored text exactly as written, or none (then nothing is logged); found: DEBUG
// "Retrieved task snapshot for task <id>". Errors as kv_get.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> get_task_snapshot(
    const TaskDbPool& pool, const Uuid& task_id);

// kv_delete of the snapshot; when a row went, INFO "Deleted task snapshot for task <id>". The status row and
// the checkpoint stay.
[[nodiscard]] std::expected<bool, CommandError> delete_task_snapshot(const TaskDbPool& pool,
                                                                     const Uuid& task_id);

// Inserts the status row or replaces its status; yields the rows changed (1). DEBUG
// "Upserted task status for <id> to '<status>'". Error: "Failed to upsert task status for <id>: ...".
[[nodiscard]] std::expected<std::uint64_t, CommandError> upsert_task_status(const TaskDbPool& pool,
                                                                            const Uuid& task_id,
                                                                            std::string_view status);

// upsert_task_status only while the task's snapshot is stored, in the same statement, so a status row never
// comes back after its task was deleted. Yields the rows changed: 1, or 0 when no snapshot is stored (then
// nothing is logged). Error: "Failed to upsert task status for <id>: ...".
[[nodiscard]] std::expected<std::uint64_t, CommandError> upsert_stored_task_status(const TaskDbPool& pool,
                                                                                   const Uuid& task_id,
                                                                                   std::string_view status);

// upsert_stored_task_status on a connection the caller holds (inside its transaction); the DEBUG line only
// with `log_line`.
[[nodiscard]] std::expected<std::uint64_t, CommandError> upsert_stored_task_status_on(Connection& connection,
                                                                                      const Uuid& task_id,
                                                                                      std::string_view status,
                                                                                      bool log_line = true);

// The stored status text, or none. Errors: "Failed to get task status for <id>: ...",
// "Failed to parse status for <id>: ...". Logs nothing.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> get_task_status(const TaskDbPool& pool,
                                                                                      const Uuid& task_id);

// True when a row was removed (then DEBUG "Deleted task status for <id>"). Error:
// "Failed to delete task status for <id>: ...".
[[nodiscard]] std::expected<bool, CommandError> delete_task_status_row(const TaskDbPool& pool,
                                                                       const Uuid& task_id);

}  // namespace tessora::upload::database
