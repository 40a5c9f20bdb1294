// A "tasks.db" damaged on disk is kept aside at start and a fresh one takes its place.
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_damage.hpp"
#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/integrity.hpp"

namespace tessora::upload::database {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 30 stored tasks of 25 parts each, then the pool is closed (its WAL folded into the file).
void store_thirty_tasks(test::TempDatabase& database) {
  auto pool = database.open();
  for (int i = 0; i < 30; ++i)
    test::store(pool, test::make_snapshot(TaskStatus::Pending, 200 * kMiB, 8 * kMiB));
}

TEST(DamagedStoreTest, ADamagedFileIsKeptAsideWithItsJournalAndAFreshOneIsMade) {
  test::TempDatabase database;
  store_thirty_tasks(database);
  test::write_noise_in_the_middle(database.path());
  const std::string damaged = file_bytes(database.path());
  std::ofstream(database.path() + "-wal") << "left by a crash";
  std::ofstream(database.path() + "-shm") << "shared memory";
  ASSERT_TRUE(find_database_damage(database.path()));

  log::CaptureSink logs;
  ASSERT_TRUE(prepare_task_database(database.path()));
  const std::string kept = database.path() + ".bad";
  EXPECT_EQ(file_bytes(kept), damaged);
  EXPECT_TRUE(std::filesystem::exists(kept + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(kept + "-shm"));
  bool named = false;
  for (const auto& r : logs.records()) {
    named = named ||
            (r.level == log::Level::Error && r.target == "sync_lib" &&
             r.message.starts_with("The task database failed its integrity check (") &&
             r.message.ends_with("; kept it as \"" + kept + "\" and starting with an empty task database"));
  }
  EXPECT_TRUE(named) << (logs.messages().empty() ? "" : logs.messages().front());

  // The fresh file has the tables, no task and nothing wrong with it.
  EXPECT_EQ(find_database_damage(database.path()), std::nullopt);
  EXPECT_EQ(database.cli("SELECT count(*) FROM kv; SELECT count(*) FROM task_status;"), "0\n0\n");
}

TEST(DamagedStoreTest, AHealthyOrMissingFileIsLeftAlone) {
  test::TempDatabase database;
  log::CaptureSink logs;
  ASSERT_TRUE(prepare_task_database(database.path()));  // missing: made by the migrations
  store_thirty_tasks(database);
  ASSERT_TRUE(prepare_task_database(database.path()));
  EXPECT_FALSE(std::filesystem::exists(database.path() + ".bad"));
  EXPECT_EQ(database.cli("SELECT count(*) FROM task_status;"), "30\n");
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Error) << r.message;
}

}  // namespace
}  // namespace tessora::upload::database
