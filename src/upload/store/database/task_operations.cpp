/*
 * Reads and writes the two rows a task has in the database: its snapshot text in kv, under the key
 * built by snapshot_key, and its status text in task_status. A function that runs its own SQL
 * leases a connection, prepares, binds and steps or executes, and turns an SqlError into a
 * CommandError that names the task or prefix; the other snapshot functions go through the kv
 * helpers. save_task_records runs both upserts for a whole list inside one transaction. Here only
 * the task id ties the tables together, so upsert_stored_task_status looks for the kv row itself
 * before it writes a status.
 */
#include "upload/store/database/task_operations.hpp"

#include "support/log.hpp"
#include "upload/store/database/kv_operations.hpp"

namespace tessora::upload::database {

namespace {
// Both the key builder and the two scans use this prefix, so after a change to it the rows already
// stored would no longer be found.
constexpr std::string_view kSnapshotPrefix = "upload:";

// The conflict branch leaves out created_at, so a key written again keeps its first creation time
// while value and updated_at are replaced.
constexpr std::string_view kKvSetSql =
    "INSERT INTO kv (key, value, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(key) DO UPDATE SET\n"
    "value = excluded.value,\n"
    "updated_at = excluded.updated_at";

// ON CONFLICT needs a unique index or primary key on task_id; without one SQLite refuses to
// prepare the statement.
constexpr std::string_view kUpsertStatusSql =
    "INSERT INTO task_status (task_id, status)\n"
    "VALUES (?1, ?2)\n"
    "ON CONFLICT(task_id) DO UPDATE SET\n"
    "status = excluded.status";

CommandError set_key_error(const Uuid& task_id, const SqlError& e) {
  return database_error(fmt::format("Failed to set key '{}': ", snapshot_key(task_id)), e);
}

CommandError upsert_status_error(const std::string& id, const SqlError& e) {
  return database_error(fmt::format("Failed to upsert task status for {}: ", id), e);
}

// Every record failed with `e`: nothing of the transaction was kept.
std::vector<TaskRecordOutcome> all_failed(std::span<const TaskRecord> records, const SqlError& e) {
  std::vector<TaskRecordOutcome> out;
  out.reserve(records.size());
  // The status half is a default-built expected, which reads as success, so a caller has to check
  // the snapshot half first.
  for (const TaskRecord& r : records) out.push_back({std::unexpected(set_key_error(r.task_id, e)), {}});
  return out;
}
}  // namespace

std::string snapshot_key(const Uuid& task_id) {
  return std::string(kSnapshotPrefix) + task_id.to_string();
}

std::expected<std::vector<std::pair<Uuid, std::string>>, CommandError> get_all_task_snapshots(
    const TaskDbPool& pool) {
  auto items = kv_get_by_prefix(pool, kSnapshotPrefix);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::pair<Uuid, std::string>> snapshots;
  // The loop variable is a non-const reference so that the value can be moved out below; a
  // snapshot text is not copied a second time.
  for (KvItem& item : *items) {
    // The scan's LIKE ignores case; only the exact prefix names a snapshot.
    if (!item.key.starts_with(kSnapshotPrefix)) continue;
    // The prefix is 7 characters long, so the parser sees the key from index 7 on; the bare key
    // "upload:" gives it an empty text.
    auto id = Uuid::parse(std::string_view(item.key).substr(kSnapshotPrefix.size()));
    if (!id) continue;
    snapshots.emplace_back(*id, std::move(item.value));
  }
  log::debug(kTaskOperationsTarget, "Retrieved {} task snapshots", snapshots.size());
  return snapshots;
}

std::expected<std::size_t, CommandError> for_each_task_snapshot(const TaskDbPool& pool,
                                                                const SnapshotVisitor& visit) {
  // Lease, prepare and step failures share this one text, so a caller cannot tell from the prefix
  // of the message which of them failed.
  const auto fail = [](const SqlError& e) {
    return std::unexpected(
        database_error(fmt::format("Failed to get items by prefix '{}': ", kSnapshotPrefix), e));
  };
  // The lease lives until the function returns and is therefore held across every call of visit;
  // slow work in a visitor keeps this connection from other users of the pool.
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("SELECT key, value FROM kv WHERE key LIKE ?1 ORDER BY key");
  if (!stmt) return fail(stmt.error());
  // The prefix holds neither % nor _, so it can go into the LIKE pattern without escaping; the
  // only wildcard is the % added here.
  stmt->bind(1, std::string(kSnapshotPrefix) + "%");
  std::size_t items = 0;
  std::size_t visited = 0;
  for (;;) {
    auto row = stmt->step();
    // Two layers are checked: a missing value is a failed step, while a value of false is the
    // normal end of the rows.
    if (!row) return fail(row.error());
    if (!*row) break;
    static constexpr std::string_view kColumns[] = {"key", "value"};
    auto columns = read_text_columns(*stmt, kColumns);
    // A row whose columns cannot be read ends the scan with an error, though visit has already run
    // for the rows before it and nothing undoes that.
    if (!columns) return std::unexpected(std::move(columns.error()));
    // Counted before the filters below, so the two totals can differ: five matching rows, one with
    // an upper-case prefix and one without a valid id, give items 5 and visited 3.
    ++items;
    const std::string& key = (*columns)[0];
    // The scan's LIKE ignores case; only the exact prefix names a snapshot.
    if (!key.starts_with(kSnapshotPrefix)) continue;
    auto id = Uuid::parse(std::string_view(key).substr(kSnapshotPrefix.size()));
    if (!id) continue;
    visit(*id, (*columns)[1]);
    ++visited;
  }
  log::debug(kKvTarget, "Retrieved {} items with prefix '{}'", items, kSnapshotPrefix);
  log::debug(kTaskOperationsTarget, "Retrieved {} task snapshots", visited);
  return visited;
}

std::expected<void, CommandError> save_task_snapshot(const TaskDbPool& pool, const Uuid& task_id,
                                                     std::string_view snapshot_json) {
  if (auto r = kv_set(pool, snapshot_key(task_id), snapshot_json); !r) return r;
  log::debug(kTaskOperationsTarget, "Saved task snapshot for task {}", task_id.to_string());
  return {};
}

std::vector<TaskRecordOutcome> save_task_records(const TaskDbPool& pool,
                                                 std::span<const TaskRecord> records) {
  // An empty list returns before a connection is leased or a transaction begun.
  if (records.empty()) return {};
  auto lease = pool.acquire();
  if (!lease) return all_failed(records, lease.error());
  Connection& connection = **lease;
  // Both statements of every record run on this connection and inside this transaction, so no row
  // is kept until the commit at the end succeeds.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return all_failed(records, transaction.error());
  std::vector<TaskRecordOutcome> out;
  out.reserve(records.size());
  for (const TaskRecord& r : records) {
    const std::string id = r.task_id.to_string();
    const std::string key = snapshot_key(r.task_id);
    TaskRecordOutcome outcome;
    {
      // The time is read for each record and bound twice, so a new row starts with created_at
      // equal to updated_at.
      const std::string now = pool.now_text();
      auto stmt = connection.prepare(kKvSetSql);
      // Only a starting value: both branches below replace it, so the empty SqlError never reaches
      // a caller.
      std::expected<std::uint64_t, SqlError> done = std::unexpected(SqlError{});
      if (stmt) {
        stmt->bind(1, key).bind(2, r.snapshot_json).bind(3, now).bind(4, now);
        done = stmt->execute();
      } else {
        done = std::unexpected(std::move(stmt.error()));
      }
      // sqlite3_get_autocommit gives nonzero outside a transaction, so nonzero here means SQLite
      // has already ended the one begun above. Records that succeeded earlier are then lost too,
      // and out is dropped in favour of all_failed. Zero means only this statement failed, and the
      // loop can go on with the next record.
      if (!done) {
        // Some failures (a full disk, no memory) make SQLite roll the whole transaction back.
        if (sqlite3_get_autocommit(connection.handle()) != 0) return all_failed(records, done.error());
        out.push_back({std::unexpected(set_key_error(r.task_id, done.error())), {}});
        // Skips the status write, so no status row is stored for a task whose snapshot was not.
        continue;
      }
      log::debug(kCoreTarget, "Set key '{}' with value length: {}", key, r.snapshot_json.size());
      log::debug(kTaskOperationsTarget, "Saved task snapshot for task {}", id);
    }
    // The plain upsert is enough here: the snapshot was written just above in the same
    // transaction, so there is no need to test that it exists.
    auto stmt = connection.prepare(kUpsertStatusSql);
    std::expected<std::uint64_t, SqlError> done = std::unexpected(SqlError{});
    if (stmt) {
      stmt->bind(1, id).bind(2, r.status);
      done = stmt->execute();
    } else {
      done = std::unexpected(std::move(stmt.error()));
    }
    if (!done) {
      if (sqlite3_get_autocommit(connection.handle()) != 0) return all_failed(records, done.error());
      // Only the status half fails; the snapshot stays in the transaction and is committed with
      // the rest.
      outcome.status = std::unexpected(upsert_status_error(id, done.error()));
    } else {
      log::debug(kTaskOperationsTarget, "Upserted task status for {} to '{}'", id, r.status);
    }
    out.push_back(std::move(outcome));
  }
  // The outcomes gathered so far hold only once the commit succeeds. With three records and a
  // failed snapshot in the second, a good commit keeps the first and third; a failed commit
  // reports all three as failed.
  if (auto committed = transaction->commit(); !committed) return all_failed(records, committed.error());
  return out;
}

std::expected<std::optional<std::string>, CommandError> get_task_snapshot(const TaskDbPool& pool,
                                                                          const Uuid& task_id) {
  // The outer layer tells whether the read worked and the inner one whether a row was found, so an
  // absent snapshot is a success without a value.
  auto value = kv_get(pool, snapshot_key(task_id));
  if (value && *value)
    log::debug(kTaskOperationsTarget, "Retrieved task snapshot for task {}", task_id.to_string());
  return value;
}

std::expected<bool, CommandError> delete_task_snapshot(const TaskDbPool& pool, const Uuid& task_id) {
  auto removed = kv_delete(pool, snapshot_key(task_id));
  if (removed && *removed)
    log::info(kTaskOperationsTarget, "Deleted task snapshot for task {}", task_id.to_string());
  return removed;
}

std::expected<std::uint64_t, CommandError> upsert_task_status(const TaskDbPool& pool, const Uuid& task_id,
                                                              std::string_view status) {
  const std::string id = task_id.to_string();
  const auto fail = [&](const SqlError& e) { return std::unexpected(upsert_status_error(id, e)); };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare(kUpsertStatusSql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id).bind(2, status);
  auto changed = stmt->execute();
  if (!changed) return fail(changed.error());
  log::debug(kTaskOperationsTarget, "Upserted task status for {} to '{}'", id, status);
  return *changed;
}

std::expected<std::uint64_t, CommandError> upsert_stored_task_status(const TaskDbPool& pool,
                                                                     const Uuid& task_id,
                                                                     std::string_view status) {
  auto lease = pool.acquire();
  if (!lease) {
    return std::unexpected(database_error(
        fmt::format("Failed to upsert task status for {}: ", task_id.to_string()), lease.error()));
  }
  // The lease outlives the call because it is a local of this function, so the reference passed on
  // stays valid.
  return upsert_stored_task_status_on(**lease, task_id, status);
}

// Taking the connection instead of the pool makes the statement part of the caller's transaction,
// so the EXISTS test also sees a snapshot which that transaction has written but not yet
// committed.
std::expected<std::uint64_t, CommandError> upsert_stored_task_status_on(Connection& connection,
                                                                        const Uuid& task_id,
                                                                        std::string_view status,
                                                                        bool log_line) {
  const std::string id = task_id.to_string();
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to upsert task status for {}: ", id), e));
  };
  // The WHERE clause also keeps the upsert's ON CONFLICT apart from the SELECT.
  auto stmt = connection.prepare(
      "INSERT INTO task_status (task_id, status)\n"
      "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM kv WHERE key = ?3)\n"
      "ON CONFLICT(task_id) DO UPDATE SET\n"
      "status = excluded.status");
  if (!stmt) return fail(stmt.error());
  // When no kv row has this key, the SELECT yields no row, so neither the insert nor the conflict
  // branch runs and execute reports 0 changes.
  stmt->bind(1, id).bind(2, status).bind(3, snapshot_key(task_id));
  auto changed = stmt->execute();
  if (!changed) return fail(changed.error());
  if (*changed != 0 && log_line)
    log::debug(kTaskOperationsTarget, "Upserted task status for {} to '{}'", id, status);
  return *changed;
}

std::expected<std::optional<std::string>, CommandError> get_task_status(const TaskDbPool& pool,
                                                                        const Uuid& task_id) {
  const std::string id = task_id.to_string();
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to get task status for {}: ", id), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("SELECT status FROM task_status WHERE task_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row is an answer, not an error; a row whose status cannot be read as text takes the error
  // path below instead.
  if (!*row) return std::optional<std::string>{};
  auto status = stmt->column_text(0);
  if (!status)
    return std::unexpected(
        database_error(fmt::format("Failed to parse status for {}: ", id), status.error()));
  return std::optional<std::string>(std::move(*status));
}

std::expected<bool, CommandError> delete_task_status_row(const TaskDbPool& pool, const Uuid& task_id) {
  const std::string id = task_id.to_string();
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to delete task status for {}: ", id), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("DELETE FROM task_status WHERE task_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto removed = stmt->execute();
  if (!removed) return fail(removed.error());
  // Deleting an absent row is a success that answers false, so a repeated delete does no harm.
  if (*removed == 0) return false;
  log::debug(kTaskOperationsTarget, "Deleted task status for {}", id);
  return true;
}

}  // namespace tessora::upload::database
