#include "upload/store/database/core.hpp"

#include <cassert>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "support/time.hpp"

namespace tessora::upload::database {

namespace {

SqlError error_of(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqlError{code, message != nullptr ? message : sqlite3_errstr(code)};
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "TEXT";
  }
}

SqlError column_type_error(sqlite3_stmt* stmt, int column, std::string_view wanted) {
  const char* name = sqlite3_column_name(stmt, column);
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("mismatched types; column \"{}\" holds {}, expected {}", name ? name : "?",
                              storage_class_name(sqlite3_column_type(stmt, column)), wanted)};
}

}  // namespace

std::string SqlError::text() const {
  return fmt::format("(code: {}) {}", code, message);
}

CommandError database_error(std::string_view prefix, const SqlError& e) {
  return CommandError::database(fmt::format("{}{}", prefix, e.text()));
}

std::expected<void, CommandError> reclaim_log_space(const TaskDbPool& pool) {
  const auto fail = [](const SqlError& e) {
    return std::unexpected(database_error("Failed to checkpoint the task database: ", e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->execute(); !done) return fail(done.error());
  return {};
}

namespace {

// The SQLite code database_error wrote into a Database error ("(code: N)"), primary part only.
std::optional<int> sqlite_code_of(const CommandError& error) {
  if (error.kind() != CommandError::Kind::Database) return std::nullopt;
  constexpr std::string_view kMark = "(code: ";
  const std::string& text = error.message();
  const std::size_t at = text.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  int code = 0;
  const char* first = text.data() + at + kMark.size();
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), code);
  if (ec != std::errc() || end == first) return std::nullopt;
  return code & 0xff;  // an extended code carries the primary one in its low byte
}

}  // namespace

bool store_refused(const CommandError& error) {
  switch (sqlite_code_of(error).value_or(SQLITE_OK)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_ABORT:
      return true;
    default:
      return false;
  }
}

bool store_full(const CommandError& error) {
  return sqlite_code_of(error) == SQLITE_FULL;
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(other.stmt_), cache_slot_(other.cache_slot_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cache_slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cache_slot_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  [[maybe_unused]] int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  assert(rc == SQLITE_OK);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  [[maybe_unused]] int rc = sqlite3_bind_int64(stmt_, index, value);
  assert(rc == SQLITE_OK);
  return *this;
}

Statement& Statement::bind_null(int index) {
  [[maybe_unused]] int rc = sqlite3_bind_null(stmt_, index);
  assert(rc == SQLITE_OK);
  return *this;
}

std::expected<bool, SqlError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  owner_->statement_failed();
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

std::expected<std::uint64_t, SqlError> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

std::expected<std::string, SqlError> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(column_type_error(stmt_, column, "TEXT"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string>, SqlError> Statement::column_optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::int64_t, SqlError> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(stmt_, column, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// ---- Connection

std::expected<std::unique_ptr<Connection>, SqlError> Connection::open(
    const std::string& path, std::chrono::milliseconds busy_timeout) {
  // This SQLite is built to read "file:" names as URIs even without SQLITE_OPEN_URI; a relative path that
  // happens to start that way is made explicit so it always names a file.
  const std::string file = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 0);
  std::unique_ptr<Connection> connection(new Connection(db, busy_timeout));
  sqlite3_busy_handler(db, &Connection::on_busy, connection.get());
  // In WAL mode NORMAL still never corrupts the file; it only skips the flush on every commit, which would
  // otherwise bound each progress write by the disk's flush time.
  (void)sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  // The write-ahead log is moved into the file once it holds 512 KiB (SQLite's default, 4 MiB, would let
  // it fill a small disk before its first checkpoint, and a full disk leaves no room to move it).
  (void)sqlite3_wal_autocheckpoint(db, 128);
  return connection;
}

int Connection::on_busy(void* self, int attempts) {
  auto* connection = static_cast<Connection*>(self);
  if (!connection->wait_when_busy_) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) connection->busy_since_ = now;
  if (now - connection->busy_since_ >= connection->busy_timeout_) return 0;
  // The writers of this file hold its lock for a few ms at a time. SQLite's own handler sleeps ever longer
  // steps (up to 100 ms each), so a waiter often slept on long after the lock was free; short steps take it
  // soon after it is released.
  std::this_thread::sleep_for(attempts < 10 ? std::chrono::microseconds(100)
                                            : std::chrono::microseconds(1000));
  return 1;
}

Connection::~Connection() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (it == cache_.end()) {
    auto [added, _] = cache_.emplace(std::string(sql), CacheEntry{stmt, true});
    return Statement(this, stmt, &added->second.in_use);
  }
  // The cached one is busy (a statement nested in another of the same text): use a private copy.
  return Statement(this, stmt, nullptr);
}

std::expected<void, SqlError> Connection::execute_script(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqlError e{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    statement_failed();
    return std::unexpected(std::move(e));
  }
  return {};
}

void Connection::link_status_tally(std::shared_ptr<StatusTally> tally) {
  tally_link_ = std::make_unique<StatusTallyLink>(db_, std::move(tally));
}

bool Connection::ensure_status_triggers() {
  return tally_link_ != nullptr && tally_link_->ensure_triggers();
}

void Connection::statement_failed() {
  if (tally_link_) tally_link_->statement_failed();
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// ---- Transaction

std::expected<Transaction, SqlError> Transaction::begin(Connection& connection) {
  if (auto r = connection.execute_script("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&connection);
}

std::expected<Transaction, SqlError> Transaction::begin_without_waiting(Connection& connection) {
  connection.wait_when_busy_ = false;
  auto begun = begin(connection);
  connection.wait_when_busy_ = true;
  return begun;
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) (void)connection_->execute_script("ROLLBACK");
}

std::expected<void, SqlError> Transaction::commit() {
  auto r = connection_->execute_script("COMMIT");
  if (r) open_ = false;
  return r;
}

// ---- Pool

struct TaskDbPool::State {
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point since;  // given back at
  };

  std::string path;
  PoolOptions options;
  std::shared_ptr<StatusTally> tally;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Idle> idle;      // the most recently given back last
  std::size_t open_count = 0;  // idle + leased

  support::Clock& clock() const {
    return options.clock != nullptr ? *options.clock : support::system_clock();
  }
  bool expired(std::chrono::steady_clock::time_point opened,
               std::chrono::steady_clock::time_point now) const {
    return now - opened >= options.max_lifetime;
  }
  // Closes the idle connections past a limit. REQUIRES: `mutex` held. The handles are closed by the caller,
  // outside the lock.
  std::vector<std::unique_ptr<Connection>> take_stale(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::erase_if(idle, [&](Idle& entry) {
      if (now - entry.since < options.idle_timeout && !expired(entry.opened, now)) return false;
      stale.push_back(std::move(entry.connection));
      --open_count;
      return true;
    });
    if (!stale.empty()) returned.notify_all();
    return stale;
  }
};

TaskDbPool TaskDbPool::create(std::string path, PoolOptions options) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  if (options.max_connections == 0) options.max_connections = 1;
  state->options = options;
  state->tally = std::make_shared<StatusTally>(state->clock());
  return TaskDbPool(std::move(state));
}

std::expected<TaskDbPool::Lease, SqlError> TaskDbPool::acquire() const {
  std::vector<std::unique_ptr<Connection>> stale;
  std::unique_lock lock(state_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + state_->options.acquire_timeout;
  for (;;) {
    auto more = state_->take_stale(state_->clock().steady_now());
    std::move(more.begin(), more.end(), std::back_inserter(stale));
    if (!state_->idle.empty()) {
      State::Idle entry = std::move(state_->idle.back());
      state_->idle.pop_back();
      lock.unlock();
      stale.clear();
      // A file that had no status table when the connection opened may have one now.
      (void)entry.connection->ensure_status_triggers();
      return Lease(state_, std::move(entry.connection), entry.opened);
    }
    if (state_->open_count < state_->options.max_connections) {
      ++state_->open_count;
      lock.unlock();
      stale.clear();
      const auto opened_at = state_->clock().steady_now();
      auto opened = Connection::open(state_->path, state_->options.busy_timeout);
      if (!opened) {
        lock.lock();
        --state_->open_count;
        state_->returned.notify_one();
        return std::unexpected(std::move(opened.error()));
      }
      (*opened)->link_status_tally(state_->tally);
      (void)(*opened)->ensure_status_triggers();
      return Lease(state_, std::move(*opened), opened_at);
    }
    if (state_->returned.wait_until(lock, deadline) == std::cv_status::timeout && state_->idle.empty() &&
        state_->open_count >= state_->options.max_connections) {
      return std::unexpected(SqlError{SQLITE_BUSY, "pool timed out while waiting for an open connection"});
    }
  }
}

const std::string& TaskDbPool::path() const {
  return state_->path;
}

StatusTally& TaskDbPool::status_tally() const {
  return *state_->tally;
}

support::Clock& TaskDbPool::clock() const {
  return state_->options.clock != nullptr ? *state_->options.clock : support::system_clock();
}

std::string TaskDbPool::now_text() const {
  return support::format_rfc3339_offset(clock().now());
}

TaskDbPool::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), connection_(std::move(other.connection_)), opened_(other.opened_) {}

TaskDbPool::Lease::~Lease() {
  if (!connection_) return;
  const auto now = state_->clock().steady_now();
  // A connection left inside a transaction (a failed ROLLBACK) must not be handed out again.
  const bool reusable = sqlite3_get_autocommit(connection_->handle()) != 0 && !state_->expired(opened_, now);
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(state_->mutex);
    stale = state_->take_stale(now);
    if (reusable) {
      state_->idle.push_back({std::move(connection_), opened_, now});
    } else {
      --state_->open_count;
    }
    state_->returned.notify_one();
  }
  connection_.reset();  // closed outside the lock
}

// ---- Opening and the whole-value operations

std::expected<TaskDbPool, CommandError> connect_task_database(const std::string& path, PoolOptions options) {
  TaskDbPool pool = TaskDbPool::create(path, options);
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(database_error("Failed to connect to database: ", lease.error()));
  auto stmt = (*lease)->prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return std::unexpected(database_error("Failed to set WAL mode: ", stmt.error()));
  if (auto done = stmt->execute(); !done)
    return std::unexpected(database_error("Failed to set WAL mode: ", done.error()));
  return pool;
}

std::expected<std::optional<std::string>, CommandError> kv_get(const TaskDbPool& pool, std::string_view key) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to get key '{}': ", key), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("SELECT value FROM kv WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->column_text(0);
  if (!value)
    return std::unexpected(
        database_error(fmt::format("Failed to parse value for key '{}': ", key), value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, CommandError> kv_set(const TaskDbPool& pool, std::string_view key,
                                         std::string_view value) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to set key '{}': ", key), e));
  };
  const std::string now = pool.now_text();
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare(
      "INSERT INTO kv (key, value, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(key) DO UPDATE SET\n"
      "value = excluded.value,\n"
      "updated_at = excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key).bind(2, value).bind(3, now).bind(4, now);
  if (auto done = stmt->execute(); !done) return fail(done.error());
  log::debug(kCoreTarget, "Set key '{}' with value length: {}", key, value.size());
  return {};
}

std::expected<bool, CommandError> kv_delete(const TaskDbPool& pool, std::string_view key) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to delete key '{}': ", key), e));
  };
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt = (*lease)->prepare("DELETE FROM kv WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto removed = stmt->execute();
  if (!removed) return fail(removed.error());
  if (*removed == 0) return false;
  log::debug(kCoreTarget, "Deleted key '{}'", key);
  return true;
}

std::expected<std::vector<std::string>, CommandError> read_text_columns(
    const Statement& stmt, std::span<const std::string_view> names) {
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    auto text = stmt.column_text(static_cast<int>(c));
    if (!text)
      return std::unexpected(database_error(fmt::format("Failed to parse {}: ", names[c]), text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace tessora::upload::database
