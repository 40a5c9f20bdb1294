// The task database's SQL layer: a thin RAII wrapper over libsqlite3 (connections, prepared statements
// with numbered parameters, transactions), the connection pool `TaskDbPool`, and the three whole-value
// key-value operations kv_get / kv_set / kv_delete.
//
// Owns the sqlite3 handles and nothing else: it never creates or alters a table (migrations.hpp does that
// for the shell) and knows nothing of snapshots or statuses. Values are always bound as parameters, never
// spliced into SQL text. The operations below do not log their failures; callers do.
//
// Thread safety: a `TaskDbPool` handle may be copied and used from any thread. A `Connection`, and every
// `Statement` made from it, belongs to one thread at a time (the lease that borrowed it).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "support/clock.hpp"
#include "upload/store/database/status_tally.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload::database {

inline constexpr std::string_view kCoreTarget = "sync_lib::upload::database::core";

// A failure of the SQL layer: SQLite's result code and message (SQLite's own words, never reworded,
// since callers look for texts such as "no such table").
struct SqlError {
  int code = SQLITE_ERROR;
  std::string message;

  // "(code: 1) no such table: kv".
  [[nodiscard]] std::string text() const;
};

// CommandError::Database with `prefix` followed by the SQL layer's description.
[[nodiscard]] CommandError database_error(std::string_view prefix, const SqlError& e);

class Connection;

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...).
// REQUIRES: does not outlive the Connection that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bindings copy their value. Binding a number outside the statement's parameters is a programming error.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Steps once: true when a row is ready to be read, false when the statement has finished.
  [[nodiscard]] std::expected<bool, SqlError> step();
  // Steps to the end, ignoring rows; yields the number of rows the statement changed.
  [[nodiscard]] std::expected<std::uint64_t, SqlError> execute();

  // Column readers for the current row (columns numbered from 0). A TEXT column reads as text; NULL and
  // the other storage classes fail, as a decoder of a text column would.
  [[nodiscard]] std::expected<std::string, SqlError> column_text(int column) const;
  // As column_text, but NULL reads as none.
  [[nodiscard]] std::expected<std::optional<std::string>, SqlError> column_optional_text(int column) const;
  // An INTEGER column.
  [[nodiscard]] std::expected<std::int64_t, SqlError> column_int64(int column) const;

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, bool* cache_slot)
      : owner_(owner), stmt_(stmt), cache_slot_(cache_slot) {}

  Connection* owner_;
  sqlite3_stmt* stmt_;
  // The in-use flag of the connection's cache entry when the statement is cached (then it is reset, not
  // finalised); nullptr for a private copy.
  bool* cache_slot_;
};

// The current row's first names.size() columns as text, in order. A column that is not text fails with
// Database "Failed to parse <name>: " + the SQL layer's description.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> read_text_columns(
    const Statement& stmt, std::span<const std::string_view> names);

// One open SQLite connection with a busy timeout and a cache of prepared statements.
class Connection {
 public:
  // Opens the file by path (never as a URI), creating it when missing. A statement that meets another
  // connection's lock retries for up to `busy_timeout` before it fails with "database is locked".
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, SqlError> open(
      const std::string& path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares `sql` (one statement), reusing a cached preparation when one is free.
  [[nodiscard]] std::expected<Statement, SqlError> prepare(std::string_view sql);
  // Runs SQL text without parameters, possibly several statements (schema scripts, BEGIN/COMMIT).
  [[nodiscard]] std::expected<void, SqlError> execute_script(const std::string& sql);
  // Changes made by the last finished INSERT/UPDATE/DELETE on this connection.
  [[nodiscard]] std::uint64_t changes() const;

  [[nodiscard]] sqlite3* handle() const { return db_; }

  // Reports this connection's changes of `task_status` to `tally` (the pool does this for its own).
  void link_status_tally(std::shared_ptr<StatusTally> tally);
  // Creates the tally's triggers when the file has the table; false while it has not.
  bool ensure_status_triggers();

 private:
  friend class Statement;
  friend class Transaction;
  Connection(sqlite3* db, std::chrono::milliseconds busy_timeout) : db_(db), busy_timeout_(busy_timeout) {}
  // SQLite's busy handler: retries in short steps until the busy timeout has passed.
  static int on_busy(void* self, int attempts);
  void statement_failed();

  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  bool wait_when_busy_ = true;                        // false: a locked database fails at once
  std::chrono::steady_clock::time_point busy_since_;  // the first busy attempt of the current wait
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looked up by the SQL text as given, without a copy of it.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, CacheEntry, SqlHash, std::equal_to<>> cache_;
  std::unique_ptr<StatusTallyLink> tally_link_;  // destroyed after the handle is closed
};

// `BEGIN IMMEDIATE` on one connection: takes the write lock at once. Dropped without commit(), it rolls back.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, SqlError> begin(Connection& connection);
  // As begin, but fails at once ("database is locked") instead of waiting while another holds the lock.
  [[nodiscard]] static std::expected<Transaction, SqlError> begin_without_waiting(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] std::expected<void, SqlError> commit();
  [[nodiscard]] Connection& connection() const { return *connection_; }

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
  bool open_ = true;
};

// Runs `statements` on `connection` inside one write transaction, so that they cost one commit and change the
// file together or not at all. What they wrote is committed when `keep(result)` holds, else all of it is
// rolled back and `result` is answered. Fails, with nothing kept, when no transaction can begin, when SQLite
// ended it (a full disk, no memory) or when its commit fails; the statements never run outside a transaction.
template <class Statements, class Keep>
auto run_in_one_commit(Connection& connection, Statements&& statements, Keep&& keep)
    -> std::expected<std::invoke_result_t<Statements&, Connection&>, SqlError> {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto result = statements(connection);
  const bool ended = sqlite3_get_autocommit(connection.handle()) != 0;
  if (!keep(result)) return result;  // the transaction rolls back as it goes
  if (ended) return std::unexpected(SqlError{SQLITE_ABORT, "the transaction was rolled back"});
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return result;
}

// True for a Database error whose SQLite code says the store could not take the write for now (busy or
// locked file, full disk, I/O error, no memory, file that cannot be opened), rather than refusing what
// was asked.
[[nodiscard]] bool store_refused(const CommandError& error);
// store_refused for a full disk only.
[[nodiscard]] bool store_full(const CommandError& error);

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);     // on every connection
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);   // an unused connection is closed
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);  // every connection is closed
  // Where the store reads "now" for its time columns and patched times, and the pool the ages of its
  // connections (steady clock). nullptr: the system clock.
  support::Clock* clock = nullptr;
};

// Shared handle of the pool of connections to one database file. Copies are cheap and reach the same pool.
// Connections are opened on demand, up to the maximum, and kept for reuse: one idle for longer than the idle
// timeout, or open for longer than the maximum lifetime, is closed instead of being handed out again (checked
// whenever a connection is borrowed or given back; a leased connection is never taken away).
class TaskDbPool {
 public:
  class Lease;

  // Borrows a connection, waiting up to the acquire timeout for a free one; opens one when none is idle and
  // the maximum is not reached.
  [[nodiscard]] std::expected<Lease, SqlError> acquire() const;

  [[nodiscard]] const std::string& path() const;
  // The running count of the status rows of this pool's file.
  [[nodiscard]] StatusTally& status_tally() const;
  // The clock the store stamps times with.
  [[nodiscard]] support::Clock& clock() const;
  // The current time in the store's text form ("...+00:00").
  [[nodiscard]] std::string now_text() const;

  // Builds a pool without opening anything (connect_task_database is the way in).
  static TaskDbPool create(std::string path, PoolOptions options);

 private:
  struct State;
  explicit TaskDbPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A borrowed connection; it goes back to the pool when the lease ends.
class TaskDbPool::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class TaskDbPool;
  Lease(std::shared_ptr<State> state, std::unique_ptr<Connection> connection,
        std::chrono::steady_clock::time_point opened)
      : state_(std::move(state)), connection_(std::move(connection)), opened_(opened) {}
  std::shared_ptr<State> state_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point opened_;
};

// Opens the pool on the file at `path` (created when missing) and sets "PRAGMA journal_mode = WAL".
// Errors: Database "Failed to connect to database: ..." or "Failed to set WAL mode: ...".
[[nodiscard]] std::expected<TaskDbPool, CommandError> connect_task_database(const std::string& path,
                                                                            PoolOptions options = {});

// The value stored under `key`, or none. Errors: "Failed to get key '<key>': ...",
// "Failed to parse value for key '<key>': ...". Logs nothing.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> kv_get(const TaskDbPool& pool,
                                                                             std::string_view key);

// Inserts the row, or replaces value and updated_at keeping created_at; both times are one reading of the
// clock. Logs DEBUG "Set key '<key>' with value length: <n>". Error: "Failed to set key '<key>': ...".
[[nodiscard]] std::expected<void, CommandError> kv_set(const TaskDbPool& pool, std::string_view key,
                                                       std::string_view value);

// True when a row was removed (then logs DEBUG "Deleted key '<key>'"); a missing key is no error.
// Error: "Failed to delete key '<key>': ...".
[[nodiscard]] std::expected<bool, CommandError> kv_delete(const TaskDbPool& pool, std::string_view key);

// Moves what the write-ahead log holds into the database file and empties the log (a TRUNCATE checkpoint),
// so that a log that filled a small disk gives its room back. Error: "Failed to checkpoint the task
// database: ...".
[[nodiscard]] std::expected<void, CommandError> reclaim_log_space(const TaskDbPool& pool);

}  // namespace tessora::upload::database
