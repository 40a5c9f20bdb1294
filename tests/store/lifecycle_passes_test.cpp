/*
 * Checks what the start and exit passes do to tasks that were still under way. A task's status is
 * stored twice, in its task_status row and inside its snapshot JSON, and the tests set the two
 * apart to see which one decides. The exit pass changes only the row, and the next start relies on
 * the snapshot left behind to queue the upload again. Both passes log a database error; at start,
 * the database still opens.
 */
#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/sqlite_json.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

std::string stored_status(const TaskDbPool& pool, const Uuid& id) {
  return read_snapshot_field(pool, id, "$.task.status").value().value_or("<none>");
}

// What the last run left, as a row and a snapshot, and what the next start makes of it.
struct LeftOver {
  const char* what;
  TaskStatus snapshot;
  std::optional<std::string> row;  // none: the snapshot's own status
  std::string expected;
};

TEST(StartupPassTest, UploadsCutUnderWayAreQueuedAgainAndUserPausesStayPaused) {
  // A Paused row alone doesn't mean the user paused: over an Uploading snapshot it is the exit
  // pass's mark and the task is queued again, while a Paused snapshot stays paused even under an
  // Uploading row. Checks further down use indices 1 and 2 of this list, so keep its order.
  const std::vector<LeftOver> cases = {
      {"running at a crash", TaskStatus::Uploading, std::nullopt, "Queued"},
      {"running at a quit (the exit pass)", TaskStatus::Uploading, "Paused", "Queued"},
      {"row and snapshot that disagree", TaskStatus::Completed, "Uploading", "Failed"},
      {"waiting", TaskStatus::Queued, std::nullopt, "Queued"},
      {"done", TaskStatus::Completed, std::nullopt, "Completed"},
      {"paused by the user", TaskStatus::Paused, std::nullopt, "Paused"},
      {"paused by the user, cut before its row was written", TaskStatus::Paused, "Uploading", "Paused"},
      {"started, its Uploading state not yet stored", TaskStatus::Pending, "Uploading", "Queued"},
  };
  TempDatabase db;
  std::vector<TaskSnapshot> tasks;
  {
    // The inner scope drops this pool before the file is opened again, as between two runs of the
    // program.
    auto pool = db.open();
    for (const auto& c : cases) {
      tasks.push_back(test::make_snapshot(c.snapshot));
      test::store(pool, tasks.back());
      if (c.row) {
        // Overwrites only the row, so row and snapshot now disagree.
        ASSERT_TRUE(upsert_task_status(pool, tasks.back().task.id, *c.row).has_value());
      }
    }
  }
  log::CaptureSink logs;
  // Opening runs the start pass, so the statuses read below are already settled.
  auto pool = open_database_block(db.path());
  ASSERT_TRUE(pool.has_value());

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Row and snapshot are both compared, since the pass must bring them back into agreement.
    EXPECT_EQ(get_task_status(*pool, tasks[i].task.id).value(),
              std::optional<std::string>(cases[i].expected));
    EXPECT_EQ(stored_status(*pool, tasks[i].task.id), cases[i].expected);
  }
  // A queued one carries no completion stamp; the one failed by the pass reads, with its stamp.
  auto queued = TaskSnapshot::parse(get_task_snapshot(*pool, tasks[1].task.id).value().value());
  ASSERT_TRUE(queued.has_value()) << queued.error().text();
  // Index 1 is the upload cut by a quit. It will run again, so it must not look finished.
  EXPECT_FALSE(queued->task.completed_at.has_value());
  auto failed = TaskSnapshot::parse(get_task_snapshot(*pool, tasks[2].task.id).value().value());
  ASSERT_TRUE(failed.has_value()) << failed.error().text();
  EXPECT_TRUE(failed->task.completed_at.has_value());
  // A task the pass fails says why.
  ASSERT_TRUE(failed->task.error.has_value());
  EXPECT_EQ(failed->task.error->kind(), CommandError::Kind::Upload);
  EXPECT_NE(failed->task.error->message().find("The program ended while this upload read Uploading"),
            std::string::npos)
      << failed->task.error->message();
  // Counts the first, second and last cases; the "waiting" one was already Queued and isn't
  // included.
  EXPECT_TRUE(logs.contains("Queued 3 uploads the last run ended under way"));
  EXPECT_TRUE(logs.contains("Cleaned up incomplete tasks on startup"));
  EXPECT_TRUE(logs.contains("Upserted task status for " + tasks[2].task.id.to_string() + " to 'Failed'"));
}

// With no snapshot there is nothing to tell whether the upload can go on, so the row is failed
// instead of staying Uploading.
TEST(StartupPassTest, StatusRowWithoutSnapshotIsStillFailed) {
  TempDatabase db;
  auto pool = db.open();
  const auto id = Uuid::new_v4();
  ASSERT_TRUE(upsert_task_status(pool, id, "Uploading").has_value());
  log::CaptureSink logs;
  ASSERT_TRUE(cleanup_incomplete_tasks_on_startup(pool).has_value());
  EXPECT_EQ(get_task_status(pool, id).value(), std::optional<std::string>("Failed"));
  EXPECT_TRUE(logs.contains("Cleaned up incomplete tasks on startup"));
}

// The file was never migrated, so the start pass has no table to query. Its error is logged once
// and the caller still gets a pool.
TEST(StartupPassTest, DatabaseWithoutTablesOpensAndLogsTheFailure) {
  TempDatabase db;
  log::CaptureSink logs;
  auto pool = open_database_block(db.path());
  ASSERT_TRUE(pool.has_value());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.level, log::Level::Error);
  EXPECT_EQ(record.target, "sync_lib");
  EXPECT_TRUE(record.message.starts_with("Failed to cleanup tasks on startup: Database error: "))
      << record.message;
  EXPECT_NE(record.message.find("no such table"), std::string::npos) << record.message;
}

TEST(ShutdownPassTest, UploadingRowsBecomePausedAndSnapshotsStay) {
  TempDatabase db;
  auto pool = db.open();
  auto uploading = test::make_snapshot(TaskStatus::Uploading);
  auto queued = test::make_snapshot(TaskStatus::Queued);
  test::store(pool, uploading);
  test::store(pool, queued);
  log::CaptureSink logs;
  run_shutdown_cleanup(pool);
  EXPECT_EQ(get_task_status(pool, uploading.task.id).value(), std::optional<std::string>("Paused"));
  EXPECT_EQ(get_task_status(pool, queued.task.id).value(), std::optional<std::string>("Queued"));
  // The snapshot must keep Uploading: it is what lets the next start tell this task from one the
  // user paused.
  EXPECT_EQ(stored_status(pool, uploading.task.id), "Uploading");
  EXPECT_TRUE(logs.contains("Cleaned up incomplete tasks on shutdown"));

  TempDatabase empty;
  // A database without tables makes the exit pass fail at its first step, listing the Uploading
  // rows.
  auto bare = empty.open(/*migrate=*/false);
  // Drops the records of the first pass, so the last one examined below comes from the failing
  // pass.
  logs.clear();
  run_shutdown_cleanup(bare);
  const auto records = logs.records();
  // back() on an empty list is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "sync_lib");
  EXPECT_TRUE(
      records.back().message.starts_with("Failed to cleanup tasks on shutdown: Database error: Failed to "
                                         "get tasks by status 'Uploading': "));
}

}  // namespace
}  // namespace tessora::upload::database
