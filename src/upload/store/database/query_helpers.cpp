/*
 * Keeps the status rows of upload tasks usable beside their stored snapshots: it lists ids and
 * records, counts them, clears or rebuilds the table, and settles leftover states when the program
 * starts and ends. Queries borrow a pooled connection, step a statement and turn an SQL failure
 * into a CommandError with a fixed prefix. The shutdown and start-up passes depend on each other:
 * the first changes rows but leaves snapshots alone, and the second compares both to tell an
 * interrupted upload from a paused one. Opening the database runs the start-up pass before a
 * caller can use the pool.
 */
#include "upload/store/database/query_helpers.hpp"

#include <algorithm>
#include <optional>

#include "support/log.hpp"
#include "upload/store/database/sqlite_json.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {

namespace {

// Log target of the two functions that swallow a pass's error, run_shutdown_cleanup and
// open_database_block; the passes themselves log under kQueryHelpersTarget.
constexpr std::string_view kAppTarget = "sync_lib";

// Shared by both id listings, which differ in whether a text must parse as a UUID. The ids are
// collected in full and the connection is given back on return, so callers can write to the same
// rows while they loop over the result.
std::expected<std::vector<std::string>, CommandError> read_ids(const TaskDbPool& pool,
                                                               std::string_view status) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to get tasks by status '{}': ", status), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("SELECT task_id FROM task_status WHERE status = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, status);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A step yields an error, a row, or false at the end; only the last leaves the loop without
    // failing.
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) return std::unexpected(database_error("Failed to parse task_id: ", id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// For its lifetime, room in a connection's page cache for kv's key index of `rows` snapshots (about 64
// bytes each) beside the default's room. Rows visited in status order probe that index in random order;
// once it outgrows SQLite's default cache (2 MB, about 30,000 keys) nearly every probe reads the file again.
// The previous size is set again at the end, which frees the pages beyond it. Failures change nothing.
class PageCacheRoom {
 public:
  PageCacheRoom(Connection& connection, std::size_t rows) : connection_(connection) {
    constexpr std::size_t kBytesPerKey = 64;
    constexpr std::size_t kMostKib = 64 * 1024;
    // Dividing first gives whole KiB: 100,000 rows are 97 blocks of 1024 keys, and 97 * 64 is 6208
    // KiB. Below 1024 rows, an unknown count of 0 included, the result is 0 and the cache stays as
    // it is.
    const std::size_t index_kib = rows / 1024 * kBytesPerKey;
    const std::optional<std::int64_t> current = cache_size();
    // SQLite reports a size in KiB as a negative number, so -2000 means 2000 KiB, and the negation
    // below makes sense only past this check.
    if (!current || *current >= 0) return;  // a size in pages: left as it is
    const auto current_kib = static_cast<std::size_t>(-*current);
    const std::size_t wanted_kib = std::min(kMostKib, current_kib + index_kib);
    // Nothing changes when the index would take less than half the present cache or the cap leaves
    // no gain. With 2000 KiB, 16,000 rows need 960 KiB and are left alone, while 100,000 rows need
    // 6208 KiB and ask for 8208.
    if (index_kib < current_kib / 2 || wanted_kib <= current_kib) return;
    // previous_ is filled only when the change went through, so the destructor touches the setting
    // only if this object altered it.
    if (connection_.execute_script(fmt::format("PRAGMA cache_size = -{}", wanted_kib))) previous_ = *current;
  }
  ~PageCacheRoom() {
    if (previous_) (void)connection_.execute_script(fmt::format("PRAGMA cache_size = {}", *previous_));
  }
  PageCacheRoom(const PageCacheRoom&) = delete;
  PageCacheRoom& operator=(const PageCacheRoom&) = delete;

 private:
  // Reads the present setting with SQLite's own sign. A failure yields none, which the constructor
  // takes as a reason to do nothing.
  std::optional<std::int64_t> cache_size() {
    auto stmt = connection_.prepare("PRAGMA cache_size");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto value = stmt->column_int64(0);
    if (!value) return std::nullopt;
    return *value;
  }

  // Held by reference, so the lease behind the connection must outlive this object.
  Connection& connection_;
  std::optional<std::int64_t> previous_;
};

// Runs one statement without parameters and yields the rows it changed.
std::expected<std::uint64_t, SqlError> run(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

// Writes `to` into the row and, when `patch_snapshot`, into the snapshot, so get_task and the row agree.
std::expected<void, CommandError> move_row(const TaskDbPool& pool, const support::Uuid& id, TaskStatus to,
                                           bool patch_snapshot) {
  // The row goes first and its failure is returned. A snapshot that cannot be patched is only
  // logged, so one damaged snapshot does not stop a pass over many tasks.
  if (auto row = upsert_task_status(pool, id, name(to)); !row) return std::unexpected(std::move(row.error()));
  if (!patch_snapshot) return {};
  if (auto patched = patch_snapshot_status(pool, id, to); !patched) {
    log::warn(kQueryHelpersTarget, "Failed to update snapshot status for {} on startup: {}", id.to_string(),
              patched.error());
  }
  return {};
}

// The ids are read completely before the first write. The first failing row ends the loop, and
// rows moved before it keep their new status because no transaction spans them.
std::expected<void, CommandError> move_rows(const TaskDbPool& pool, std::string_view from, TaskStatus to,
                                            bool patch_snapshots) {
  auto ids = get_task_ids_by_status(pool, from);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const support::Uuid& id : *ids) {
    if (auto r = move_row(pool, id, to, patch_snapshots); !r) return r;
  }
  return {};
}

// The snapshot of a task whose run was under way when the process ended still reads "Uploading"; a user's
// pause writes "Paused" into it.
// The status the task's snapshot holds; none when it is missing or unreadable.
std::optional<TaskStatus> stored_status(const TaskDbPool& pool, const support::Uuid& id) {
  // Several outcomes collapse into none: the read failed, the field is absent or null, or the text
  // is not a known status name. The start-up pass answers them all with Failed.
  auto stored = read_snapshot_field(pool, id, "$.task.status");
  if (!stored || !*stored) return std::nullopt;
  return task_status_from_name(**stored);
}

// Marks a task the start-up pass cannot continue Failed, row and snapshot, with the reason as its error.
std::expected<void, CommandError> fail_row(const TaskDbPool& pool, const support::Uuid& id,
                                           std::string_view row, std::optional<TaskStatus> stored) {
  // The status moves first, so a failure to store the reason below leaves the task Failed without
  // its text and not in its old state.
  if (auto r = move_row(pool, id, TaskStatus::Failed, true); !r) return r;
  if (!stored) return {};  // no snapshot to hold an error
  // For a row "Paused" whose snapshot reads "Completed", the text names Paused as the upload's
  // state and Completed as the stored one.
  const CommandError why = CommandError::upload(fmt::format(
      "The program ended while this upload read {} and its stored state read {}; Retry uploads it", row,
      name(*stored)));
  // The value is the error as JSON text, since update_snapshot_fields passes it through SQLite's
  // json().
  if (auto r = update_snapshot_fields(pool, id, {{"$.task.error", why.to_json()}}); !r) {
    log::warn(kQueryHelpersTarget, "Failed to store the start-up error of {}: {}", id.to_string(), r.error());
  }
  return {};
}

}  // namespace

void TaskStatusRecord::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("task_id").string(task_id);
  w.key("status").string(status);
  w.key("created_at").string(created_at);
  w.key("updated_at").string(updated_at);
  w.end_object();
}

// A zero count is written too, so a reader finds the same eight members whatever statuses the
// table holds.
void TaskStatusStatistics::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("total").number(total);
  w.key("pending").number(pending);
  w.key("queued").number(queued);
  w.key("uploading").number(uploading);
  w.key("paused").number(paused);
  w.key("completed").number(completed);
  w.key("failed").number(failed);
  w.key("cancelled").number(cancelled);
  w.end_object();
}

std::expected<std::vector<support::Uuid>, CommandError> get_task_ids_by_status(const TaskDbPool& pool,
                                                                               std::string_view status) {
  auto texts = read_ids(pool, status);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<support::Uuid> ids;
  for (const std::string& text : *texts) {
    // Dropping a text that does not parse also lowers the logged count: with three rows of which
    // one holds no UUID, this logs 2 while get_task_id_strings_by_status logs 3.
    if (auto id = support::Uuid::parse(text)) ids.push_back(*id);
  }
  log::debug(kQueryHelpersTarget, "Found {} tasks with status '{}'", ids.size(), status);
  return ids;
}

// Streams the rows instead of collecting them, so one snapshot text is held at a time. The
// connection stays borrowed and the read stays open while `visit` runs; a visitor that uses the
// pool therefore needs another connection.
std::expected<std::size_t, CommandError> for_each_task_with_status(const TaskDbPool& pool,
                                                                   std::string_view status,
                                                                   const StatusRowVisitor& visit,
                                                                   std::size_t expected_rows) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to get tasks by status '{}': ", status), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  // Declared after the lease and before the statement. Destruction runs in reverse, so the
  // statement ends first, then the cache size is put back, and only then does the connection
  // return to the pool.
  const PageCacheRoom room(**lease, expected_rows);
  // The status table stays the outer loop (a LEFT JOIN keeps it there), so rows come in its own order.
  auto stmt = (*lease)->prepare(
      "SELECT s.task_id, kv.value FROM task_status AS s LEFT JOIN kv ON kv.key = 'upload:' || s.task_id "
      "WHERE s.status = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, status);
  std::size_t rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) return std::unexpected(database_error("Failed to parse task_id: ", id.error()));
    // A row whose task has no snapshot gets NULL from the LEFT JOIN; it is read as an empty
    // optional and is still visited and counted.
    auto snapshot = stmt->column_optional_text(1);
    if (!snapshot)
      return std::unexpected(
          database_error("Failed to parse value for key 'upload:" + *id + "': ", snapshot.error()));
    ++rows;
    if (*snapshot) log::debug(kTaskOperationsTarget, "Retrieved task snapshot for task {}", *id);
    visit(*id, *snapshot ? std::optional<std::string_view>(**snapshot) : std::nullopt);
  }
  log::debug(kQueryHelpersTarget, "Found {} tasks with status '{}'", rows, status);
  return rows;
}

std::expected<std::vector<std::string>, CommandError> get_task_id_strings_by_status(const TaskDbPool& pool,
                                                                                    std::string_view status) {
  auto ids = read_ids(pool, status);
  if (ids) log::debug(kQueryHelpersTarget, "Found {} tasks with status '{}'", ids->size(), status);
  return ids;
}

namespace {

// The grouped count of the table itself.
std::expected<StatusCounts, CommandError> scan_status_counts(Connection& connection) {
  const auto fail = [](const SqlError& e) {
    return std::unexpected(database_error("Failed to get task count by status: ", e));
  };
  auto stmt = connection.prepare("SELECT status, COUNT(*) as count FROM task_status GROUP BY status");
  if (!stmt) return fail(stmt.error());
  StatusCounts counts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto status = stmt->column_text(0);
    if (!status) return std::unexpected(database_error("Failed to parse status: ", status.error()));
    auto count = stmt->column_int64(1);
    if (!count) return std::unexpected(database_error("Failed to parse count: ", count.error()));
    // GROUP BY yields one row per distinct text, so this assignment does not overwrite an earlier
    // count.
    counts[std::move(*status)] = *count;
  }
  return counts;
}

}  // namespace

std::expected<std::map<std::string, std::int64_t>, CommandError> get_status_counts(const TaskDbPool& pool) {
  StatusTally& tally = pool.status_tally();
  // Run at once as a lambda, so the lease and the transaction have ended before the log text is
  // built.
  auto counts = [&]() -> std::expected<StatusCounts, CommandError> {
    // The tally belongs to the pool; when it already holds the counts, no connection is borrowed
    // and the table is not scanned.
    if (auto known = tally.counts()) return std::move(*known);
    auto lease = pool.acquire();
    if (!lease) return std::unexpected(database_error("Failed to get task count by status: ", lease.error()));
    // Under the write lock no other connection is inside a commit, so the scan and the tally start from
    // the same rows. A count never waits for that lock: while another holds it, the scan alone answers
    // and a later count rebuilds the tally.
    auto transaction = Transaction::begin_without_waiting(**lease);
    auto scanned = scan_status_counts(**lease);
    // The rebuild must come before the commit releases the lock. After it, another connection
    // could commit a change that the scanned numbers lack, and the tally would start from stale
    // counts. If the begin or the scan failed, the tally is left as it was.
    if (transaction && scanned) {
      tally.rebuild(*scanned);
      (void)transaction->commit();
    }
    return scanned;
  }();
  if (!counts) return counts;
  std::string shown = "{";
  for (const auto& [status, count] : *counts) {
    // The size is 1 while only the opening brace is there, so no comma precedes the first entry.
    // Two statuses give {"Paused": 1, "Pending": 2}, in the map's sorted order.
    if (shown.size() > 1) shown += ", ";
    shown += fmt::format("{:?}: {}", status, count);
  }
  shown += "}";
  log::debug(kQueryHelpersTarget, "Task count by status: {}", shown);
  return counts;
}

std::expected<TaskStatusStatistics, CommandError> count_tasks_by_status(const TaskDbPool& pool) {
  auto counts = get_status_counts(pool);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // A status without rows has no entry in the map and counts as 0.
  const auto count_of = [&](std::string_view status) -> std::uint64_t {
    auto it = counts->find(std::string(status));
    return it == counts->end() ? 0 : static_cast<std::uint64_t>(it->second);
  };
  TaskStatusStatistics s;
  // The total is summed over the map and not over the seven fields: with 2 rows Pending and 1 row
  // of an unlisted text it is 3, while the fields add up to 2.
  for (const auto& [status, count] : *counts) s.total += static_cast<std::uint64_t>(count);
  s.pending = count_of("Pending");
  s.queued = count_of("Queued");
  s.uploading = count_of("Uploading");
  s.paused = count_of("Paused");
  s.completed = count_of("Completed");
  s.failed = count_of("Failed");
  s.cancelled = count_of("Cancelled");
  return s;
}

std::expected<std::vector<TaskStatusRecord>, CommandError> list_task_status_records(const TaskDbPool& pool) {
  const auto fail = [](const SqlError& e) {
    return std::unexpected(database_error("Failed to get all task status: ", e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  // The status table has no time columns; the times are those of the task's snapshot row.
  auto stmt = (*lease)->prepare(
      "SELECT t.task_id AS task_id, t.status AS status,\n"
      "COALESCE(k.created_at, '') AS created_at, COALESCE(k.updated_at, '') AS updated_at\n"
      "FROM task_status t LEFT JOIN kv k ON k.key = 'upload:' || t.task_id\n"
      "ORDER BY k.updated_at DESC");
  if (!stmt) return fail(stmt.error());
  std::vector<TaskStatusRecord> records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // These names follow the SELECT order, and the braces below fill TaskStatusRecord in its
    // member order; reordering one of the three alone puts texts into the wrong fields.
    static constexpr std::string_view kColumns[] = {"task_id", "status", "created_at", "updated_at"};
    auto columns = read_text_columns(*stmt, kColumns);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto& texts = *columns;
    records.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])});
  }
  log::debug(kQueryHelpersTarget, "Retrieved {} task status records", records.size());
  return records;
}

std::expected<std::vector<std::pair<std::string, std::string>>, CommandError> get_task_data_by_status(
    const TaskDbPool& pool, std::string_view status) {
  // Ids first, then one snapshot lookup per id. A snapshot deleted in between is skipped at the
  // empty check below, whereas a failed lookup discards the pairs gathered so far.
  auto ids = get_task_id_strings_by_status(pool, status);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<std::pair<std::string, std::string>> data;
  for (std::string& text : *ids) {
    auto id = support::Uuid::parse(text);
    if (!id) continue;
    auto snapshot = get_task_snapshot(pool, *id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) continue;
    data.emplace_back(std::move(text), std::move(**snapshot));
  }
  log::debug(kQueryHelpersTarget, "Retrieved {} task data records with status '{}'", data.size(), status);
  return data;
}

std::expected<std::uint64_t, CommandError> delete_all_upload_tasks(const TaskDbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(database_error("Failed to begin transaction: ", lease.error()));
  // Both deletes share this transaction, so other connections do not see status rows whose
  // snapshots are already gone.
  auto tx = Transaction::begin(**lease);
  if (!tx) return std::unexpected(database_error("Failed to begin transaction: ", tx.error()));
  auto snapshots = run(**lease, "DELETE FROM kv WHERE key LIKE 'upload:%'");
  if (!snapshots)
    return std::unexpected(database_error("Failed to delete task snapshots: ", snapshots.error()));
  auto statuses = run(**lease, "DELETE FROM task_status");
  if (!statuses) return std::unexpected(database_error("Failed to delete task status: ", statuses.error()));
  if (auto r = tx->commit(); !r)
    return std::unexpected(database_error("Failed to commit transaction: ", r.error()));
  // Counts records and not tasks: 3 snapshots and 2 status rows give 5.
  const std::uint64_t total = *snapshots + *statuses;
  log::debug(kQueryHelpersTarget, "Cleared {} total records (snapshots + status)", total);
  return total;
}

// The snapshots stay, so rebuild_task_status_rows can bring back the rows of those with a readable
// status.
std::expected<std::uint64_t, CommandError> clear_task_status_table(const TaskDbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(database_error("Failed to clear upload task status: ", lease.error()));
  auto removed = run(**lease, "DELETE FROM task_status");
  if (!removed)
    return std::unexpected(database_error("Failed to clear upload task status: ", removed.error()));
  log::debug(kQueryHelpersTarget, "Cleared {} upload task status records", *removed);
  return *removed;
}

std::expected<std::uint64_t, CommandError> rebuild_task_status_rows(const TaskDbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(database_error("Failed to begin transaction: ", lease.error()));
  auto tx = Transaction::begin(**lease);
  if (!tx) return std::unexpected(database_error("Failed to begin transaction: ", tx.error()));
  // The delete stays uncommitted until the inserts are in, so other connections keep seeing the
  // old rows and an early return does not publish an empty table.
  if (auto cleared = run(**lease, "DELETE FROM task_status"); !cleared)
    return std::unexpected(database_error("Failed to clear task_status table: ", cleared.error()));
  // Read on another pooled connection while this one holds the write lock.
  auto snapshots = get_all_task_snapshots(pool);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  for (const auto& [id, text] : *snapshots) {
    auto value = json::parse(text);
    // Text that does not parse, or a missing or non-string status, skips one snapshot without
    // failing the rebuild. That task then has no status row, since the table was emptied above.
    if (!value) continue;
    const json::Value* task = value->find("task");
    const json::Value* status = task != nullptr ? task->find("status") : nullptr;
    if (status == nullptr || status->kind() != json::Kind::String) continue;
    // The status table of the schema holds only these two columns.
    auto stmt = (*lease)->prepare("INSERT INTO task_status (task_id, status) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(database_error("Failed to insert task status: ", stmt.error()));
    // The status text is copied as it stands, without a check that it is a known name.
    stmt->bind(1, id.to_string()).bind(2, status->as_string());
    if (auto done = stmt->execute(); !done)
      return std::unexpected(database_error("Failed to insert task status: ", done.error()));
  }
  if (auto r = tx->commit(); !r)
    return std::unexpected(database_error("Failed to commit transaction: ", r.error()));
  log::debug(kQueryHelpersTarget, "Rebuilt task_status table from {} snapshots", snapshots->size());
  // With 5 snapshots of which 1 is skipped, this returns 5 although 4 rows were inserted.
  return snapshots->size();
}

std::expected<void, CommandError> cleanup_incomplete_tasks_on_startup(const TaskDbPool& pool) {
  // An upload the last run's end cut under way (a crash leaves its row "Uploading", a quit's exit pass
  // "Paused"; its snapshot still reads "Uploading", or an earlier state whose write was lost) waits for a
  // slot again. A task the user paused (its snapshot reads "Paused") stays Paused. Any other task reads
  // Failed, with an error that says why, and is continued with Retry.
  std::size_t requeued = 0;
  // A row set to Paused in the "Uploading" round is listed again in the second one, where its
  // snapshot reads Paused too and it is left alone.
  for (std::string_view status : {"Uploading", "Paused"}) {
    auto ids = get_task_ids_by_status(pool, status);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (const support::Uuid& id : *ids) {
      // The row alone cannot decide, because the shutdown pass turns interrupted uploads into
      // Paused as well; the snapshot still tells what the task was before that.
      const std::optional<TaskStatus> stored = stored_status(pool, id);
      if (stored == TaskStatus::Paused) {
        if (status == "Paused") continue;
        // Only the row is out of step here, so the snapshot is not patched and keeps its time
        // stamps.
        if (auto r = move_row(pool, id, TaskStatus::Paused, false); !r) return r;
        continue;
      }
      // A row "Uploading" with a snapshot "Pending" counts as cut: the row's write arrived and the
      // snapshot's did not. A snapshot that reads "Completed" or has no readable status falls
      // through to fail_row.
      const bool cut =
          stored == TaskStatus::Uploading || stored == TaskStatus::Queued || stored == TaskStatus::Pending;
      if (cut) {
        if (auto r = move_row(pool, id, TaskStatus::Queued, true); !r) return r;
        ++requeued;
        continue;
      }
      if (auto r = fail_row(pool, id, status, stored); !r) return r;
    }
  }
  if (requeued > 0)
    log::info(kQueryHelpersTarget, "Queued {} uploads the last run ended under way", requeued);
  log::debug(kQueryHelpersTarget, "Cleaned up incomplete tasks on startup");
  return {};
}

std::expected<void, CommandError> cleanup_incomplete_tasks_on_shutdown(const TaskDbPool& pool) {
  // The false keeps the snapshots at "Uploading". Patching them to "Paused" would make the next
  // start take an interrupted upload for one the user paused, and it would not be queued again.
  if (auto r = move_rows(pool, "Uploading", TaskStatus::Paused, false); !r) return r;
  log::debug(kQueryHelpersTarget, "Cleaned up incomplete tasks on shutdown");
  return {};
}

void run_shutdown_cleanup(const TaskDbPool& pool) {
  if (auto r = cleanup_incomplete_tasks_on_shutdown(pool); !r)
    log::error(kAppTarget, "Failed to cleanup tasks on shutdown: {}", r.error());
}

std::expected<TaskDbPool, CommandError> open_database_block(const std::string& path, PoolOptions options) {
  auto pool = connect_task_database(path, options);
  if (!pool) return pool;
  // The pass runs before the pool is returned, so it cannot mistake an upload of this run for a
  // leftover. Its failure does not block the opening; rows it had not reached keep their old
  // status.
  if (auto r = cleanup_incomplete_tasks_on_startup(*pool); !r)
    log::error(kAppTarget, "Failed to cleanup tasks on startup: {}", r.error());
  return pool;
}

}  // namespace tessora::upload::database
