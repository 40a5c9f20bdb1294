/*
 * Brings a database file up to date over one private connection: the bookkeeping table is ensured
 * first, then each migration is checked against its recorded checksum and, if new, run and
 * recorded. The check, the script and the record share one write transaction, so a file never
 * holds a recorded version without its changes. Migrations run in the order given, and the first
 * failure ends the run while those already committed stay.
 */
#include "upload/store/database/migrations.hpp"

#include <array>

#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload::database {

namespace {

// Kept as escaped bytes so no editor or line-ending setting can change what the checksum covers.
constexpr char kInitialSchema[] =
    "-- 0001_init/up.sql\r\n"
    "-- \xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe6\x9c\xac\xe5\x9c\xb0 SQLite "
    "\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93\xe7\xbb\x93\xe6\x9e\x84\xef\xbc\x88\xe5\x8f\xaf\xe9\x87\x8d"
    "\xe5\xa4\x8d\xe6\x89\xa7\xe8\xa1\x8c\xef\xbc\x8c\xe6\x97\xa0\xe5\x89\xaf\xe4\xbd\x9c\xe7\x94\xa8"
    "\xef\xbc\x89\r\n"
    "\r\n"
    "-- \xe5\x9f\xba\xe7\xa1\x80\xe8\xa1\xa8\xef\xbc\x9a"
    "KV \xe5\xad\x98\xe5\x82\xa8\r\n"
    "CREATE TABLE IF NOT EXISTS kv (\r\n"
    "    key TEXT PRIMARY KEY,\r\n"
    "    value TEXT NOT NULL,\r\n"
    "    created_at TEXT NOT NULL,\r\n"
    "    updated_at TEXT NOT NULL\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS idx_kv_updated_at ON kv(updated_at);\r\n"
    "\r\n"
    "-- \xe4\xbb\xbb\xe5\x8a\xa1\xe7\x8a\xb6\xe6\x80\x81\xe8\xa1\xa8\xef\xbc\x9a\xe7\x94\xa8\xe4\xba\x8e"
    "\xe5\xbf\xab\xe9\x80\x9f\xe7\xbb\x9f\xe8\xae\xa1\xe7\x8a\xb6\xe6\x80\x81\r\n"
    "CREATE TABLE IF NOT EXISTS task_status (\r\n"
    "    task_id TEXT PRIMARY KEY,\r\n"
    "    status TEXT NOT NULL\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS idx_task_status_status ON task_status(status);\r\n"
    "\r\n";

// The length leaves out the literal's closing NUL, which would otherwise enter the checksum.
// Editing a text that files have already recorded makes them fail at start-up, so a schema change
// belongs in a new entry with its own version.
const std::array<Migration, 1> kMigrations{{
    {1, "create_initial_tables", std::string_view(kInitialSchema, sizeof(kInitialSchema) - 1)},
}};

// Runs on every start, outside the migrations' transactions, so it has to be harmless when the
// table exists.
constexpr std::string_view kBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "version INTEGER PRIMARY KEY,\n"
    "description TEXT NOT NULL,\n"
    "installed_on TEXT NOT NULL,\n"
    "checksum TEXT NOT NULL\n"
    ")";

// Applies one migration or confirms that it was applied. Every early return drops the open
// transaction, which rolls back, so a failure part-way leaves neither tables nor a record behind.
std::expected<void, CommandError> apply_one(Connection& connection, const Migration& migration) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(
        database_error(fmt::format("Failed to apply migration {}: ", migration.version), e));
  };
  // The write lock is taken before the record is read. A second runner waits here and then finds
  // the row the first one committed, instead of both seeing none and running the script twice.
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  const std::string checksum = support::sha256_hex(migration.sql);
  {
    // The enclosing block releases this statement before the script runs, so no read is left open
    // on the connection.
    auto stmt = connection.prepare("SELECT checksum FROM schema_migrations WHERE version = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, migration.version);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto recorded = stmt->column_text(0);
      if (!recorded) return fail(recorded.error());
      // Any changed byte counts: the same SQL with LF in place of CR LF hashes differently and is
      // refused.
      if (*recorded != checksum) {
        return std::unexpected(CommandError::database(
            fmt::format("migration {} was previously applied but has been modified", migration.version)));
      }
      return {};  // already applied; the transaction rolls back having changed nothing
    }
  }
  // SQLite rolls back CREATE statements like any other change. The script must hold no BEGIN or
  // COMMIT of its own: the first would fail inside this transaction, the second would end it
  // before the record is written.
  if (auto r = connection.execute_script(std::string(migration.sql)); !r) return fail(r.error());
  {
    auto stmt = connection.prepare(
        "INSERT INTO schema_migrations (version, description, installed_on, checksum) VALUES (?1, ?2, ?3, "
        "?4)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, migration.version)
        .bind(2, migration.description)
        .bind(3, support::format_rfc3339_offset(support::now_utc()))
        .bind(4, checksum);
    if (auto done = stmt->execute(); !done) return fail(done.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  log::debug(kCoreTarget, "Applied migration {} ({})", migration.version, migration.description);
  return {};
}

}  // namespace

std::string_view initial_schema_sql() {
  // The view points into static storage, so it stays valid for the whole run.
  return kMigrations[0].sql;
}

std::span<const Migration> task_database_migrations() {
  return kMigrations;
}

std::expected<void, CommandError> apply_migrations(const std::string& path,
                                                   std::span<const Migration> migrations) {
  auto connection = Connection::open(path);
  if (!connection)
    return std::unexpected(database_error("Failed to connect to database: ", connection.error()));
  if (auto r = (*connection)->execute_script(std::string(kBookkeeping)); !r)
    return std::unexpected(database_error("Failed to create the migration table: ", r.error()));
  for (const Migration& migration : migrations) {
    if (auto r = apply_one(**connection, migration); !r) return r;
  }
  return {};
}

}  // namespace tessora::upload::database
