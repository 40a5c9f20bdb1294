// Schema migrations of the task database "tasks.db": the embedded migration texts and the runner that
// applies them once per file, recording each applied version with a checksum of its text.
//
// Owns the migration texts and the bookkeeping table "schema_migrations"; the core itself never creates
// tables, so the shell (or a test or tool host) runs `apply_migrations` on the file before
// connect_task_database. It must not touch the rows of `kv` or `task_status`.
//
// Thread safety: stateless; concurrent runners on one file are serialised by SQLite's write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "upload/task/error.hpp"

namespace tessora::upload::database {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // exact bytes; the checksum covers every byte
};

// Version 1, "create_initial_tables": 577 bytes, 21 lines each ended by CR LF.
[[nodiscard]] std::string_view initial_schema_sql();

// The migrations of "tasks.db" in version order (only version 1 today).
[[nodiscard]] std::span<const Migration> task_database_migrations();

// Applies to the database file at `path` (created when missing) every migration of `migrations` that the
// file has not recorded yet, each in its own transaction, and records it. A recorded version whose text
// changed fails with Database "migration <v> was previously applied but has been modified" and applies
// nothing further. Other failures: Database with the SQL layer's description.
[[nodiscard]] std::expected<void, CommandError> apply_migrations(const std::string& path,
                                                                 std::span<const Migration> migrations);

}  // namespace tessora::upload::database
