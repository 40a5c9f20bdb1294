// Shared pieces of the store tests: a temporary database file (migrated or not), the sqlite3 command-line
// tool as an independent reader and writer, and builders of stored snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fake_clock.hpp"
#include "common/temp_dir.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/database/migrations.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/task/types.hpp"

namespace tessora::test {

// A fresh folder with "tasks.db" inside; removed with everything in it at the end.
class TempDatabase {
 public:
  TempDatabase() : path_((dir_.path() / "tasks.db").string()) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Applies the schema and opens the pool (with `clock` when given).
  [[nodiscard]] upload::database::TaskDbPool open(
      bool migrate = true, support::Clock* clock = nullptr,
      std::chrono::milliseconds busy_timeout = std::chrono::seconds(5)) {
    if (migrate) {
      auto applied = upload::database::apply_migrations(path_, upload::database::task_database_migrations());
      EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().display());
    }
    upload::database::PoolOptions options;
    options.clock = clock;
    options.busy_timeout = busy_timeout;
    auto pool = upload::database::connect_task_database(path_, options);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().display());
    return *pool;
  }

  // Runs `sql` through the sqlite3 tool (list mode, "|" between columns) and returns its standard output.
  std::string cli(const std::string& sql) const {
    const auto script = dir_.path() / "cli.sql";
    {
      std::ofstream out(script);
      out << sql << "\n";
    }
    const std::string command = "sqlite3 -batch '" + path_ + "' < '" + script.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      pclose(pipe);
    }
    return output;
  }

 private:
  TempDir dir_{"tessora-store-"};
  std::string path_;
};

// A snapshot of a new task of `file_size` bytes in parts of `chunk_size`, in `status`.
inline upload::TaskSnapshot make_snapshot(upload::TaskStatus status = upload::TaskStatus::Pending,
                                          std::uint64_t file_size = 3, std::uint64_t chunk_size = 1) {
  upload::TaskSnapshot s;
  s.task = upload::UploadTask::make("/data/file.bin", "remote/file.bin", file_size, chunk_size);
  s.task.status = status;
  s.progress.total_bytes = file_size;
  s.progress.total_chunks = s.task.chunks.size();
  s.last_updated = s.task.created_at;
  return s;
}

// Stores the snapshot and its status row.
inline void store(const upload::database::TaskDbPool& pool, const upload::TaskSnapshot& s) {
  auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(upload::database::save_task_snapshot(pool, s.task.id, *text).has_value());
  ASSERT_TRUE(upload::database::upsert_task_status(pool, s.task.id, upload::name(s.task.status)).has_value());
}

}  // namespace tessora::test
