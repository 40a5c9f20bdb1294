/*
 * Turns a probe of the file into a damage text, moves a file that has one aside, and then runs the
 * migrations on whatever is left at the path. The probe closes its own connection before anything
 * is renamed, and the journals are touched only once the main file has moved. The result of the
 * move is dropped on purpose, so a failed rename still leads on to the migrations, and only their
 * error reaches the caller.
 */
#include "upload/store/database/integrity.hpp"

#include <sqlite3.h>

#include <system_error>

#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "upload/store/database/migrations.hpp"

namespace tessora::upload::database {

namespace {

constexpr std::string_view kAppTarget = "sync_lib";

bool is_damage_code(int code) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff gives 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::optional<std::string> find_database_damage(const std::string& path) {
  std::error_code ec;
  // A lookup that itself fails also answers false here, so it counts as a missing file.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (opened != SQLITE_OK) {
    std::optional<std::string> damage;
    // A failed open may still hand back a handle, whose message belongs to it and must be copied
    // before the close below.
    if (is_damage_code(opened)) damage = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
    sqlite3_close(db);
    return damage;
  }
  sqlite3_busy_timeout(db, 5000);
  // A closing connection would otherwise fold the WAL into the file: a damaged file is kept as it was.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::optional<std::string> damage;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const std::string answer = text != nullptr ? text : "";
      if (answer != "ok") damage = answer;
    } else if (is_damage_code(rc)) {
      damage = sqlite3_errmsg(db);
    }
  } else if (is_damage_code(rc)) {
    damage = sqlite3_errmsg(db);
  }
  // Finalising comes first, since sqlite3_close refuses a connection that still has a statement.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return damage;
}

std::optional<std::filesystem::path> keep_aside_damaged_database(const std::string& path) {
  auto damage = find_database_damage(path);
  if (!damage) return std::nullopt;
  const std::filesystem::path kept = path + ".bad";
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    log::error(kAppTarget,
               "The task database failed its integrity check ({}); it could not be kept aside ({})", *damage,
               ec.message());
    return std::nullopt;
  }
  // The journal files go with it: beside a fresh file they would be read as its own.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path from = path + suffix;
    const std::filesystem::path to = kept.string() + suffix;
    // Done even when there is no journal to move, so an earlier kept journal never sits beside the
    // newly kept file.
    std::filesystem::remove(to, ec);
    if (std::filesystem::exists(from, ec)) {
      std::filesystem::rename(from, to, ec);
      if (ec) std::filesystem::remove(from, ec);
    }
  }
  log::error(
      kAppTarget,
      "The task database failed its integrity check ({}); kept it as {} and starting with an empty task "
      "database",
      *damage, support::debug_path(kept));
  return kept;
}

std::expected<void, CommandError> prepare_task_database(const std::string& path) {
  (void)keep_aside_damaged_database(path);
  return apply_migrations(path, task_database_migrations());
}

}  // namespace tessora::upload::database
