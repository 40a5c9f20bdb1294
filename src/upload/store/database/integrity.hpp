// The start-up check of the task database file: SQLite's `PRAGMA quick_check`, and keeping a damaged file
// aside so the program starts on a fresh one instead of reading and writing a malformed file.
//
// Owns only the check and the renames; the fresh file's tables come from the migrations (migrations.hpp).
// Call before any pool is open on the file.
//
// Thread safety: stateless; not meant to run beside other users of the same file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "upload/task/error.hpp"

namespace tessora::upload::database {

// What `PRAGMA quick_check` finds wrong with the file at `path` (its first answer, or SQLite's error for a
// corrupt file or one that is not a database); none for a healthy file, a missing one, or one the check
// cannot judge (busy, cannot be opened). Opens the file without creating it and leaves its WAL in place.
[[nodiscard]] std::optional<std::string> find_database_damage(const std::string& path);

// A damaged file (find_database_damage) is renamed to `path` + ".bad" and its "-wal" and "-shm" files to
// ".bad-wal" and ".bad-shm" (older kept files are replaced), and ERROR (target "sync_lib") "The task
// database failed its integrity check (<damage>); kept it as <path>.bad and starting with an empty task
// database" is logged; answers the kept file's path. None when nothing was kept: a healthy file, or a rename
// that failed (logged at ERROR, the file stays in use).
[[nodiscard]] std::optional<std::filesystem::path> keep_aside_damaged_database(const std::string& path);

// The start-up preparation of "tasks.db": keep_aside_damaged_database, then the task database migrations
// (apply_migrations). Errors: the migrations'.
[[nodiscard]] std::expected<void, CommandError> prepare_task_database(const std::string& path);

}  // namespace tessora::upload::database
