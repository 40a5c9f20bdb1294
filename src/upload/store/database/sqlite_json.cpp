/*
 * Changes and reads fields of stored task snapshots in place with SQLite's JSON functions, and
 * writes a task's status to its snapshot and its status row together. Public functions borrow a
 * connection and pass it to helpers ending in _on, which run on the connection they are given and
 * so can take part in a larger transaction. Values must be JSON text, since the SQL feeds them to
 * json(). The status writers tell two kinds of error apart: one where the store refuses the write
 * rolls back the work done with it, while others concern a single task.
 */
#include "upload/store/database/sqlite_json.hpp"

#include <locale.h>
#include <wctype.h>
#include <algorithm>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {

namespace {

// Unicode letter/digit test independent of the process locale (glibc's built-in C.UTF-8 tables).
bool is_unicode_alphanumeric(char32_t c) {
  // ASCII is decided without the locale, so plain paths work even if the locale below cannot be
  // created; other letters are refused in that case.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created on first use and kept for the life of the process; a function-local static is
  // initialised once even when several threads arrive together.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// A filter on characters, not a check of the grammar: quotes, spaces and hyphens are refused, so
// "$.a-b" fails, while "$.a..b" passes here and is left for SQLite to judge.
bool is_allowed_path_text(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    auto c = support::decode_utf8(path, pos);
    if (!c) return false;
    const char32_t cp = c->code_point;
    const bool punct = cp == '$' || cp == '.' || cp == '[' || cp == ']' || cp == '_';
    if (!punct && !is_unicode_alphanumeric(cp)) return false;
    // Moves on by the bytes of the decoded character; a step of one byte would land inside a
    // multi-byte letter and the next decode would fail.
    pos += c->length;
  }
  return true;
}

// The statements wrap bound values in json(), which rejects a bare word, so a status such as
// Queued has to arrive with its double quotes.
std::string json_quoted(std::string_view text) {
  return json::quote(text);
}

// A connection for a write of the task's snapshot; a failed borrow reads "Failed to batch update task <id>:
// ...".
std::expected<TaskDbPool::Lease, CommandError> lease_for_update(const TaskDbPool& pool, const Uuid& task_id) {
  auto lease = pool.acquire();
  if (!lease) {
    return std::unexpected(
        database_error(fmt::format("Failed to batch update task {}: ", task_id.to_string()), lease.error()));
  }
  return std::move(*lease);
}

// The batch statement with optional guards (paths that must already exist in the stored value), on a
// connection the caller holds.
std::expected<void, CommandError> update_fields_on(Connection& connection, const TaskDbPool& pool,
                                                   const Uuid& task_id,
                                                   const std::vector<FieldUpdate>& updates,
                                                   const std::vector<std::string>& guards) {
  if (updates.empty()) return {};
  const std::string id = task_id.to_string();
  std::vector<std::string> paths;
  paths.reserve(updates.size());
  // Paths are checked before any SQL is built, so one bad path refuses the whole batch and leaves
  // the snapshot unchanged.
  for (const FieldUpdate& u : updates) {
    auto normalized = normalize_json_path(u.path);
    if (!normalized) {
      return std::unexpected(CommandError::database(
          fmt::format("Invalid JSONPath '{}': {}", u.path, normalized.error().display())));
    }
    paths.push_back(std::move(*normalized));
  }
  const std::string key = snapshot_key(task_id);
  const std::string now = pool.now_text();

  const std::size_t n = updates.size();
  // Each round wraps the expression so far in another json_set, so one UPDATE applies the fields
  // in the given order and a later update of the same path wins. Two updates give
  // json_set(json_set(value, ?1, json(?2)), ?3, json(?4)); then ?5 is the time, ?6 the key, and
  // guards begin at ?7.
  std::string expr = "value";
  for (std::size_t i = 1; i <= n; ++i)
    expr = fmt::format("json_set({}, ?{}, json(?{}))", expr, 2 * i - 1, 2 * i);
  std::string sql =
      fmt::format("UPDATE kv\nSET\nvalue = {},\nupdated_at = ?{}\nWHERE key = ?{} AND json_valid(value)",
                  expr, 2 * n + 1, 2 * n + 2);
  // json_type is NULL for a path that does not exist, so one missing guard path keeps the row from
  // matching. An element that holds JSON null still passes, since its type is the text 'null'.
  for (std::size_t g = 0; g < guards.size(); ++g)
    sql += fmt::format(" AND json_type(value, ?{}) IS NOT NULL", 2 * n + 3 + g);

  const auto batch_failed = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to batch update task {}: ", id), e));
  };
  // Declared outside the block so that the count survives, while the statement itself ends before
  // the next one is prepared.
  std::uint64_t changed = 0;
  {
    auto stmt = connection.prepare(sql);
    if (!stmt) return batch_failed(stmt.error());
    // One running index has to follow the numbering built above: the path and value pairs, then
    // the time, the key and the guards.
    int p = 1;
    for (std::size_t i = 0; i < n; ++i) {
      stmt->bind(p++, paths[i]);
      stmt->bind(p++, updates[i].value_json);
    }
    stmt->bind(p++, now);
    stmt->bind(p++, key);
    for (const std::string& g : guards) stmt->bind(p++, g);
    auto done = stmt->execute();
    if (!done) return batch_failed(done.error());
    changed = *done;
  }
  // A missing key, a stored text that is not JSON and a failed guard all end here.
  // update_chunk_fields recognises the case by the end of this message, so the wording must change
  // in both places together.
  if (changed == 0)
    return std::unexpected(CommandError::database(fmt::format("Task {} not found or has invalid JSON", id)));

  // The time is read again, so this stamp can be slightly later than updated_at. It is quoted for
  // json(), whereas the updated_at column above takes the bare text.
  const std::string stamped = json_quoted(pool.now_text());
  {
    auto stmt = connection.prepare(
        "UPDATE kv\n"
        "SET value = json_set(value, '$.last_updated', json(?1))\n"
        "WHERE key = ?2 AND json_valid(value)");
    const auto stamp_failed = [&](const SqlError& e) {
      return std::unexpected(
          database_error(fmt::format("Failed to update last_updated for task {}: ", id), e));
    };
    if (!stmt) return stamp_failed(stmt.error());
    stmt->bind(1, stamped).bind(2, key);
    if (auto done = stmt->execute(); !done) return stamp_failed(done.error());
  }
  log::debug(kSqliteJsonTarget, "Batch updated {} fields for task {} using SQLite JSON functions", n, id);
  return {};
}

std::expected<void, CommandError> update_fields(const TaskDbPool& pool, const Uuid& task_id,
                                                const std::vector<FieldUpdate>& updates,
                                                const std::vector<std::string>& guards) {
  // Checked before borrowing, so an empty batch takes no connection.
  if (updates.empty()) return {};
  auto lease = lease_for_update(pool, task_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The result has two layers: the outer one is a failure of the commit around the work, the inner
  // one that of the statements. The last lambda keeps the work only if both the batch and the
  // stamp succeeded; otherwise the field changes are undone too.
  auto r = run_in_one_commit(
      **lease,
      [&](Connection& connection) { return update_fields_on(connection, pool, task_id, updates, guards); },
      [](const auto& result) { return result.has_value(); });
  if (!r) {
    return std::unexpected(
        database_error(fmt::format("Failed to batch update task {}: ", task_id.to_string()), r.error()));
  }
  return *r;
}

// Which requested part is missing, for the refusal text; none when the snapshot itself is absent or
// unreadable.
std::optional<std::uint64_t> first_missing_chunk(const TaskDbPool& pool, const Uuid& task_id,
                                                 const std::vector<ChunkFieldUpdate>& updates) {
  // Runs after the refused update, on a fresh borrow, and only picks the wording of the error, so
  // its own failures yield none.
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  for (const ChunkFieldUpdate& u : updates) {
    auto stmt = (*lease)->prepare("SELECT json_type(value, ?1) FROM kv WHERE key = ?2 AND json_valid(value)");
    if (!stmt) return std::nullopt;
    stmt->bind(1, fmt::format("$.task.chunks[{}]", u.index)).bind(2, snapshot_key(task_id));
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto type = stmt->column_optional_text(0);
    // A NULL type means that the element does not exist. With parts 0 to 2 stored and updates for
    // 1 and 5, the second turn returns 5.
    if (type && !*type) return u.index;
  }
  return std::nullopt;
}

}  // namespace

std::string SqliteJsonError::display() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "Invalid JSONPath: " + text_;
    case Kind::FieldNotFound:
      return "JSON field not found: " + text_;
    case Kind::InvalidValue:
      return "Invalid JSON value: " + text_;
    // Leaves the switch for the return below, so the function still returns a text if the kind
    // matches no case.
    case Kind::DatabaseFailure:
      break;
  }
  return "Database operation failed: " + text_;
}

std::expected<std::string, SqliteJsonError> normalize_json_path(std::string_view path) {
  if (path.empty()) return std::unexpected(SqliteJsonError(SqliteJsonError::Kind::InvalidPath, "Empty path"));
  // A leading $ marks a path as complete: "task.status" becomes "$.task.status", and
  // "$.task.status" stays as it is.
  std::string normalized = path.starts_with('$') ? std::string(path) : "$." + std::string(path);
  if (!is_allowed_path_text(normalized)) {
    return std::unexpected(
        SqliteJsonError(SqliteJsonError::Kind::InvalidPath, "Invalid SQLite JSONPath format: " + normalized));
  }
  return normalized;
}

std::expected<void, CommandError> update_snapshot_fields(const TaskDbPool& pool, const Uuid& task_id,
                                                         const std::vector<FieldUpdate>& updates) {
  // Without guards, json_set adds a member that its object lacks, so the field need not exist
  // beforehand.
  return update_fields(pool, task_id, updates, {});
}

namespace {

// read_snapshot_field on a connection the caller holds; `lease_error` is the pool's failure, if any.
std::expected<std::optional<std::string>, CommandError> read_snapshot_field_on(Connection* connection,
                                                                               const SqlError* lease_error,
                                                                               const Uuid& task_id,
                                                                               std::string_view path) {
  // The path is checked before the connection, so a bad path is reported as such even when the
  // pool had no connection to lend.
  auto normalized = normalize_json_path(path);
  if (!normalized) {
    return std::unexpected(
        CommandError::database(fmt::format("Invalid JSONPath: {}", normalized.error().display())));
  }
  const std::string id = task_id.to_string();
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(
        database_error(fmt::format("Failed to get field '{}' for task {}: ", path, id), e));
  };
  // Callers pass exactly one of the two pointers, so a null connection means that lease_error is
  // set.
  if (connection == nullptr) return fail(*lease_error);
  // json_extract returns a JSON string without its quotes and true as 1; the cast makes one text
  // form of them all, so 42 reads "42" and true reads "1".
  auto stmt = connection->prepare(
      "SELECT CAST(json_extract(value, ?1) AS TEXT) as field_value\n"
      "FROM kv\n"
      "WHERE key = ?2 AND json_valid(value)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, *normalized).bind(2, snapshot_key(task_id));
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row means that the key is missing or its text is not JSON. Neither is an error; the caller
  // sees the same none as for an absent field.
  if (!*row) return std::optional<std::string>{};
  auto text = stmt->column_optional_text(0);
  if (!text) {
    return std::unexpected(
        database_error(fmt::format("Failed to parse field value for '{}': ", path), text.error()));
  }
  // SQL NULL stands for an absent path as well as for a stored JSON null.
  if (!*text) return std::optional<std::string>{};
  std::string& t = **text;
  if (t == "null") return std::optional<std::string>{};
  // The length check keeps a lone quote from being taken as both ends.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::move(*text);
}

std::expected<void, CommandError> patch_snapshot_status_on(Connection& connection, const TaskDbPool& pool,
                                                           const Uuid& task_id, TaskStatus status) {
  // One time text serves updated_at and the start or completion stamp, so the two agree exactly.
  const std::string now = json_quoted(pool.now_text());
  std::vector<FieldUpdate> updates{{"$.task.status", json_quoted(name(status))}, {"$.task.updated_at", now}};
  // A completed task keeps no error of an earlier, failed attempt.
  if (status == TaskStatus::Completed) updates.push_back({"$.task.error", "null"});
  // Stays empty for a status that is neither Uploading nor final, and then no stamp is looked up.
  std::string_view stamp_path;
  if (status == TaskStatus::Uploading) {
    stamp_path = "$.task.started_at";
  } else if (is_final(status)) {
    stamp_path = "$.task.completed_at";
  }
  if (!stamp_path.empty()) {
    // Read on the same connection, so inside a transaction it sees that transaction's own writes
    // and needs no second borrow.
    auto stored = read_snapshot_field_on(&connection, nullptr, task_id, stamp_path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An existing stamp is kept, so a task that starts uploading again keeps its first start time.
    // A snapshot without one gets three updates for Uploading: status, updated_at and started_at.
    if (!*stored || (*stored)->empty() || **stored == "null")
      updates.push_back({std::string(stamp_path), now});
  }
  return update_fields_on(connection, pool, task_id, updates, {});
}

}  // namespace

std::expected<std::optional<std::string>, CommandError> read_snapshot_field(const TaskDbPool& pool,
                                                                            const Uuid& task_id,
                                                                            std::string_view path) {
  auto lease = pool.acquire();
  // The pool's failure is passed on and not returned here, so the helper can check the path first
  // and name the field in the error.
  if (!lease) return read_snapshot_field_on(nullptr, &lease.error(), task_id, path);
  return read_snapshot_field_on(&**lease, nullptr, task_id, path);
}

std::expected<void, CommandError> patch_snapshot_status(const TaskDbPool& pool, const Uuid& task_id,
                                                        TaskStatus status) {
  // Changes the snapshot alone. The task_status row is left to the caller; move_row, for one,
  // writes it before calling this.
  auto lease = lease_for_update(pool, task_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return patch_snapshot_status_on(**lease, pool, task_id, status);
}

namespace {

// sync_task_status_json's statements, without its log lines: the patch's result, then the row's (none when
// the patch failed).
struct StatusSync {
  std::expected<void, CommandError> patched;
  std::optional<std::expected<std::uint64_t, CommandError>> row;

  // A half failed because the store could not take it now.
  [[nodiscard]] bool refused() const {
    // The row result exists only after a successful patch, hence the test before it is opened.
    // Failures other than a refusal do not count here and so do not cause a rollback.
    return (!patched && store_refused(patched.error())) || (row && !*row && store_refused(row->error()));
  }
};

// Wording for a failure around the statements, when none of them can be blamed; write_task_status
// also uses it for a failed borrow.
CommandError whole_status_failure(const Uuid& task_id, const SqlError& e) {
  return database_error(fmt::format("Failed to update task status for {}: ", task_id.to_string()), e);
}

StatusSync sync_status_on(Connection& connection, const TaskDbPool& pool, const Uuid& task_id,
                          TaskStatus status) {
  // The snapshot goes first because the row write depends on it: after a failed patch the row
  // result stays none and the status row is not touched.
  StatusSync out{patch_snapshot_status_on(connection, pool, task_id, status), std::nullopt};
  // The task may have been deleted since the patch; its status row must not come back then.
  if (out.patched) out.row = upsert_stored_task_status_on(connection, task_id, name(status), false);
  return out;
}

std::expected<void, CommandError> log_status_sync(const StatusSync& sync, const Uuid& task_id,
                                                  TaskStatus status) {
  // Both early returns come before the log lines, so a refused write, which was rolled back, is
  // not reported as done.
  if (!sync.patched) return sync.patched;
  if (sync.row && !*sync.row && store_refused(sync.row->error())) return std::unexpected(sync.row->error());
  const std::string id = task_id.to_string();
  if (sync.row && !*sync.row)
    log::warn(kSqliteJsonTarget, "Failed to sync task status for {}: {}", id, sync.row->error());
  if (sync.row && **sync.row != 0)
    log::debug(kTaskOperationsTarget, "Upserted task status for {} to '{}'", id, name(status));
  log::debug(kSqliteJsonTarget, "Updated task status for {} to {} using SQLite JSON functions", id,
             name(status));
  return {};
}

}  // namespace

std::expected<void, CommandError> sync_task_status_json(const TaskDbPool& pool, const Uuid& task_id,
                                                        TaskStatus status) {
  auto lease = lease_for_update(pool, task_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The keep test asks for refusal and not for success, so a patched snapshot is kept even when
  // the row write fails for another reason.
  auto sync = run_in_one_commit(
      **lease, [&](Connection& connection) { return sync_status_on(connection, pool, task_id, status); },
      [](const StatusSync& s) { return !s.refused(); });
  if (!sync) return std::unexpected(whole_status_failure(task_id, sync.error()));
  return log_status_sync(*sync, task_id, status);
}

TaskStatusWrite write_task_status(const TaskDbPool& pool, const Uuid& task_id, TaskStatus status) {
  auto lease = pool.acquire();
  if (!lease) {
    // The same failure fills both halves of the result, since neither the snapshot nor the row was
    // written.
    CommandError failure = whole_status_failure(task_id, lease.error());
    return {std::unexpected(failure), std::unexpected(failure)};
  }
  // The snapshot and the row change together: a half the store refuses takes the other back with it.
  auto written = run_in_one_commit(
      **lease,
      [&](Connection& connection) {
        StatusSync first = sync_status_on(connection, pool, task_id, status);
        // Tried whatever the first half did: sync_status_on skips the row after a failed patch,
        // while this call still attempts it and supplies the row result handed to the caller.
        auto second = upsert_stored_task_status_on(connection, task_id, name(status), false);
        return std::pair{std::move(first), std::move(second)};
      },
      [](const auto& both) {
        return !both.first.refused() && (both.second || !store_refused(both.second.error()));
      });
  if (!written) {
    CommandError failure = whole_status_failure(task_id, written.error());
    return {std::unexpected(failure), std::unexpected(failure)};
  }
  const auto& [sync, row] = *written;
  TaskStatusWrite out{log_status_sync(sync, task_id, status), row};
  if (row && *row != 0)
    log::debug(kTaskOperationsTarget, "Upserted task status for {} to '{}'", task_id.to_string(),
               name(status));
  return out;
}

std::expected<std::vector<std::expected<void, CommandError>>, CommandError> sync_task_statuses(
    const TaskDbPool& pool, std::span<const StatusChange> changes) {
  // Holds one entry per change in the same order: a turn of the loop that does not return adds
  // exactly one, before a continue or at its end, so out[i] answers changes[i]. An outer error
  // drops the list, because the transaction is then given up as a whole.
  std::vector<std::expected<void, CommandError>> out;
  if (changes.empty()) return out;
  const auto whole = [](const SqlError& e) {
    return std::unexpected(database_error("Failed to write task statuses: ", e));
  };
  auto lease = pool.acquire();
  if (!lease) return whole(lease.error());
  Connection& connection = **lease;
  auto transaction = Transaction::begin(connection);
  if (!transaction) return whole(transaction.error());
  out.reserve(changes.size());
  // Some failures (a full disk, no memory) make SQLite roll the whole transaction back; any the store
  // refuses ends it too, so no snapshot and row change apart.
  const auto rolled_back = [&] { return sqlite3_get_autocommit(connection.handle()) != 0; };
  // store_refused takes a CommandError, so the SQL error is wrapped just to ask the question.
  const auto refused_code = [](const SqlError& e) { return store_refused(database_error("", e)); };
  // The fields of patch_snapshot_status and the `$.last_updated` stamp in one json_set, so each snapshot
  // is rewritten once; ?5/?6 is the time stamp's pair when it is set.
  constexpr std::string_view kPatch =
      "UPDATE kv\n"
      "SET value = json_set(value, '$.task.status', json(?1), '$.task.updated_at', json(?2),\n"
      "'$.last_updated', json(?2)),\n"
      "updated_at = ?3\n"
      "WHERE key = ?4 AND json_valid(value)";
  // ?1 to ?4 mean the same as in kPatch, so one chain of binds serves both texts and only ?5 and
  // ?6 are added. ?2 is the time as JSON text for the snapshot, ?3 the same time bare for the
  // column.
  constexpr std::string_view kPatchStamped =
      "UPDATE kv\n"
      "SET value = json_set(value, '$.task.status', json(?1), '$.task.updated_at', json(?2),\n"
      "?5, json(?6), '$.last_updated', json(?2)),\n"
      "updated_at = ?3\n"
      "WHERE key = ?4 AND json_valid(value)";
  std::size_t written = 0;
  // Changes apply in order on one connection, so when a task occurs twice, the second turn sees
  // what the first one wrote.
  for (const StatusChange& change : changes) {
    const std::string id = change.task_id.to_string();
    const std::string key = snapshot_key(change.task_id);
    const std::string now = pool.now_text();
    const std::string stamp = json_quoted(now);
    std::string_view stamp_path;
    if (change.status == TaskStatus::Uploading) {
      stamp_path = "$.task.started_at";
    } else if (is_final(change.status)) {
      stamp_path = "$.task.completed_at";
    }
    // Becomes true only when a stamp path applies and the snapshot holds no value there yet: a
    // first Uploading sets started_at, a later one leaves it.
    bool stamped = false;
    if (!stamp_path.empty()) {
      auto stored = read_snapshot_field_on(&connection, nullptr, change.task_id, stamp_path);
      if (!stored) {
        // A refusal or a lost transaction ends the whole batch; another error is recorded for this
        // task alone and the loop goes on.
        if (rolled_back() || store_refused(stored.error())) return std::unexpected(std::move(stored.error()));
        out.emplace_back(std::unexpected(std::move(stored.error())));
        continue;
      }
      stamped = !*stored || (*stored)->empty() || **stored == "null";
    }
    const auto batch_failed = [&](const SqlError& e) {
      return database_error(fmt::format("Failed to batch update task {}: ", id), e);
    };
    auto stmt = connection.prepare(stamped ? kPatchStamped : kPatch);
    // Only a starting state; both branches below replace it.
    std::expected<std::uint64_t, SqlError> done = std::unexpected(SqlError{});
    if (stmt) {
      stmt->bind(1, json_quoted(name(change.status))).bind(2, stamp).bind(3, now).bind(4, key);
      if (stamped) stmt->bind(5, stamp_path).bind(6, stamp);
      done = stmt->execute();
    } else {
      done = std::unexpected(std::move(stmt.error()));
    }
    if (!done) {
      if (rolled_back() || refused_code(done.error())) return std::unexpected(batch_failed(done.error()));
      out.emplace_back(std::unexpected(batch_failed(done.error())));
      continue;
    }
    // The statement ran but matched nothing. The continue skips the upsert below, so the status
    // row is left alone.
    if (*done == 0) {
      out.emplace_back(
          std::unexpected(CommandError::database(fmt::format("Task {} not found or has invalid JSON", id))));
      continue;
    }
    if (change.status == TaskStatus::Completed) {
      // As for one write: no error of an earlier attempt stays with a completed task.
      auto clear = connection.prepare(
          "UPDATE kv SET value = json_set(value, '$.task.error', json('null')) WHERE key = ?1 AND "
          "json_valid(value)");
      std::expected<std::uint64_t, SqlError> cleared = std::unexpected(SqlError{});
      if (clear) {
        clear->bind(1, key);
        cleared = clear->execute();
      } else {
        cleared = std::unexpected(std::move(clear.error()));
      }
      if (!cleared) {
        if (rolled_back() || refused_code(cleared.error()))
          return std::unexpected(batch_failed(cleared.error()));
        out.emplace_back(std::unexpected(batch_failed(cleared.error())));
        continue;
      }
    }
    if (auto row = upsert_stored_task_status_on(connection, change.task_id, name(change.status), false);
        !row) {
      if (rolled_back() || store_refused(row.error())) return std::unexpected(std::move(row.error()));
      // The entry added below still reads success, since the snapshot was written.
      log::warn(kSqliteJsonTarget, "Failed to sync task status for {}: {}", id, row.error());
    }
    ++written;
    out.emplace_back();
  }
  // Until here other connections see none of the changes. If the commit fails, the entries no
  // longer hold and one error replaces them.
  if (auto committed = transaction->commit(); !committed) return whole(committed.error());
  log::debug(kSqliteJsonTarget, "Updated task status of {} of {} tasks in one transaction", written,
             changes.size());
  return out;
}

std::vector<FieldUpdate> build_chunk_json_paths(const std::vector<ChunkFieldUpdate>& updates) {
  std::vector<FieldUpdate> out;
  out.reserve(updates.size());
  for (const ChunkFieldUpdate& u : updates) {
    // Index 3 with the field "status" gives "$.task.chunks[3].status"; the value passes through
    // unchanged and must already be JSON text.
    out.push_back({fmt::format("$.task.chunks[{}].{}", u.index, u.field), u.value_json});
  }
  return out;
}

std::expected<void, CommandError> update_chunk_fields(const TaskDbPool& pool, const Uuid& task_id,
                                                      const std::vector<ChunkFieldUpdate>& updates) {
  if (updates.empty()) return {};
  // json_set at an index equal to the array's length would append a part; require each element to exist.
  std::vector<std::string> guards;
  for (const ChunkFieldUpdate& u : updates) {
    std::string element = fmt::format("$.task.chunks[{}]", u.index);
    // Several fields of one part need a single guard: updates for parts 2, 2 and 4 leave the
    // elements 2 and 4 in the list.
    if (std::find(guards.begin(), guards.end(), element) == guards.end())
      guards.push_back(std::move(element));
  }
  // One missing part refuses the whole batch, as the guards sit in the same UPDATE that carries
  // the fields.
  auto r = update_fields(pool, task_id, build_chunk_json_paths(updates), guards);
  if (!r) {
    // The ending also matches an absent or unreadable snapshot; first_missing_chunk then yields
    // none and the general message is returned.
    if (r.error().message().ends_with("not found or has invalid JSON")) {
      if (auto missing = first_missing_chunk(pool, task_id, updates)) {
        return std::unexpected(CommandError::database(
            fmt::format("Chunk {} not found in task {}", *missing, task_id.to_string())));
      }
    }
    return r;
  }
  log::debug(kSqliteJsonTarget, "Batch updated chunks for task {} using SQLite JSON functions",
             task_id.to_string());
  return {};
}

}  // namespace tessora::upload::database
