/*
 * Checks the database functions that keep one status row per task beside its stored snapshot:
 * writing, reading, listing, counting, deleting and rebuilding rows. Snapshots and status rows
 * live in separate tables, so many tests put the two out of step on purpose and check which side
 * each function follows. Results are compared with the sqlite3 tool's view of the file and with
 * captured log lines. Each test opens its own temporary database.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

// Builds a fixed, readable UUID by padding n to twelve digits: 1 gives
// 00000000-0000-4000-8000-000000000001. Ids therefore sort as text in the order of their numbers,
// which the list comparisons rely on.
support::Uuid id_n(int n) {
  return support::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

TEST(StatusRowTest, UpsertInsertsThenReplacesOnlyTheStatusVerbatim) {
  TempDatabase db;
  auto pool = db.open();
  log::CaptureSink logs;
  EXPECT_EQ(upsert_task_status(pool, id_n(1), "Queued").value(), 1u);
  // The text is stored without checking it against the known statuses. Insert and replace both
  // report 1, so the count does not tell them apart.
  EXPECT_EQ(upsert_task_status(pool, id_n(1), "not a status").value(), 1u);
  EXPECT_EQ(get_task_status(pool, id_n(1)).value(), std::optional<std::string>("not a status"));
  EXPECT_EQ(db.cli("SELECT * FROM task_status;"), id_n(1).to_string() + "|not a status\n");
  EXPECT_EQ(logs.messages().back(), "Upserted task status for " + id_n(1).to_string() + " to 'not a status'");

  // A missing row is a success holding an empty optional. Deleting what is not there is likewise a
  // success holding false, and leaves no log line.
  EXPECT_FALSE(get_task_status(pool, id_n(2)).value().has_value());
  logs.clear();
  EXPECT_FALSE(delete_task_status_row(pool, id_n(2)).value());
  EXPECT_FALSE(delete_task_snapshot(pool, id_n(2)).value());
  EXPECT_TRUE(logs.messages().empty());
}

TEST(StatusRowTest, StoredTaskUpsertWritesOnlyWhileTheSnapshotIsStored) {
  TempDatabase db;
  auto pool = db.open();
  const auto live = test::make_snapshot(TaskStatus::Uploading);
  test::store(pool, live);
  const std::string id = live.task.id.to_string();
  // One combination of snapshot and row before the call, with the number of rows changed and the
  // status expected after it.
  struct Case {
    bool snapshot;  // the snapshot is still stored
    bool row;       // a status row exists before
    std::uint64_t changed;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {true, true, 1, "Cancelled"},     // live task: replaced
      {true, false, 1, "Cancelled"},    // live task without a row: inserted
      {false, true, 0, "Uploading"},    // orphan row: left as it is
      {false, false, 0, std::nullopt},  // deleted task: no row comes back
  };
  for (const Case& c : cases) {
    // Each case first restores both the snapshot and an Uploading row, then removes what it should
    // lack, so the outcome of one case cannot leak into the next.
    ASSERT_TRUE(save_task_snapshot(pool, live.task.id, live.to_json().value()).has_value());
    ASSERT_TRUE(upsert_task_status(pool, live.task.id, "Uploading").has_value());
    if (!c.snapshot) {
      ASSERT_TRUE(delete_task_snapshot(pool, live.task.id).has_value());
    }
    if (!c.row) {
      ASSERT_TRUE(delete_task_status_row(pool, live.task.id).has_value());
    }
    log::CaptureSink logs;
    // The snapshot alone decides. Without it the function succeeds with 0 changes, so a late
    // status write cannot bring back the row of a deleted task.
    EXPECT_EQ(upsert_stored_task_status(pool, live.task.id, "Cancelled").value(), c.changed);
    EXPECT_EQ(get_task_status(pool, live.task.id).value(), c.after) << c.snapshot << c.row;
    EXPECT_EQ(logs.contains("Upserted task status for " + id + " to 'Cancelled'"), c.changed == 1);
  }
}

TEST(StatusRowTest, DeletingASnapshotLeavesStatusRowAndCheckpoint) {
  TempDatabase db;
  auto pool = db.open();
  test::store(pool, test::make_snapshot());
  // The id is taken from the store, since the snapshot was passed as a temporary.
  const auto id = get_all_task_snapshots(pool).value().at(0).first;
  ASSERT_TRUE(kv_set(pool, "checkpoint:" + id.to_string(), "{}").has_value());
  log::CaptureSink logs;
  EXPECT_TRUE(delete_task_snapshot(pool, id).value());
  // The log must hold exactly these two lines in this order: the key removal first, then the task
  // message built on it.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Deleted key 'upload:" + id.to_string() + "'",
                                                       "Deleted task snapshot for task " + id.to_string()}));
  EXPECT_EQ(logs.records()[1].level, log::Level::Info);
  EXPECT_EQ(db.cli("SELECT key FROM kv; SELECT status FROM task_status;"),
            "checkpoint:" + id.to_string() + "\nPending\n");
}

TEST(StatusQueryTest, EmptyTableGivesEmptyListsAndZeroCounts) {
  TempDatabase db;
  auto pool = db.open();
  log::CaptureSink logs;
  EXPECT_TRUE(get_task_ids_by_status(pool, "Uploading").value().empty());
  EXPECT_TRUE(get_status_counts(pool).value().empty());
  // With no rows, every figure must equal the default-constructed statistics.
  EXPECT_EQ(count_tasks_by_status(pool).value(), TaskStatusStatistics{});
  EXPECT_TRUE(logs.contains("Found 0 tasks with status 'Uploading'"));
  EXPECT_TRUE(logs.contains("Task count by status: {}"));
}

TEST(StatusQueryTest, UnknownStatusesAndNonUuidIdsAreCountedOnlyInTotal) {
  TempDatabase db;
  auto pool = db.open();
  db.cli("INSERT INTO task_status VALUES ('" + id_n(1).to_string() + "', 'Completed'), ('" +
         id_n(2).to_string() + "', 'Completed'), ('notauuid', 'Completed'), ('" + id_n(3).to_string() +
         "', 'Done'), ('" + id_n(4).to_string() + "', 'completed');");
  log::CaptureSink logs;

  const auto stats = count_tasks_by_status(pool).value();
  EXPECT_EQ(stats.total, 5u);
  // Counting looks only at the status text, so the row with the id 'notauuid' is included: 3
  // completed. 'Done' and the lower-case 'completed' match no known status and add only to the
  // total, 3 + 1 + 1 = 5.
  EXPECT_EQ(stats.completed, 3u);
  EXPECT_EQ(stats.pending + stats.queued + stats.uploading + stats.paused + stats.failed + stats.cancelled,
            0u);
  EXPECT_TRUE(logs.contains("Task count by status: {\"Completed\": 3, \"Done\": 1, \"completed\": 1}"));

  auto texts = get_task_id_strings_by_status(pool, "Completed").value();
  // The query's order is not relied on; sorting puts ids starting with digits before "notauuid".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{id_n(1).to_string(), id_n(2).to_string(), "notauuid"}));
  // The typed variant drops ids that do not parse, so it gives 2 where the text variant gave 3.
  EXPECT_EQ(get_task_ids_by_status(pool, "Completed").value().size(), 2u);
  EXPECT_TRUE(logs.contains("Found 2 tasks with status 'Completed'"));

  // Only id 1 has a snapshot; the non-UUID row and the missing snapshot are skipped.
  ASSERT_TRUE(save_task_snapshot(pool, id_n(1), "stored text").has_value());
  auto data = get_task_data_by_status(pool, "Completed").value();
  EXPECT_EQ(data, (std::vector<std::pair<std::string, std::string>>{{id_n(1).to_string(), "stored text"}}));
}

TEST(StatusQueryTest, RecordsTakeTheirTimesFromTheSnapshotRowNewestFirst) {
  TempDatabase db;
  test::ManualClock clock;
  auto pool = db.open(true, &clock);
  ASSERT_TRUE(save_task_snapshot(pool, id_n(1), "{}").has_value());
  // Puts the second snapshot one second after the first, so that newest first has a single right
  // answer.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(save_task_snapshot(pool, id_n(2), "{}").has_value());
  // Rows are written in the order 1, 2, 3 but must come back as 2, 1, 3, so neither write order
  // nor id order can pass for time order.
  for (int n : {1, 2, 3}) ASSERT_TRUE(upsert_task_status(pool, id_n(n), "Queued").has_value());

  auto records = list_task_status_records(pool).value();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (TaskStatusRecord{id_n(2).to_string(), "Queued", "2024-01-02T03:04:06+00:00",
                                          "2024-01-02T03:04:06+00:00"}));
  EXPECT_EQ(records[1].task_id, id_n(1).to_string());
  // With no snapshot there is no time to take: both fields are empty strings and the record sorts
  // last.
  EXPECT_EQ(records[2], (TaskStatusRecord{id_n(3).to_string(), "Queued", "", ""}));
  json::Writer w;
  records[2].write_json(w);
  EXPECT_EQ(w.str(), "{\"task_id\":\"" + id_n(3).to_string() +
                         "\",\"status\":\"Queued\",\"created_at\":\"\","
                         "\"updated_at\":\"\"}");
}

TEST(StatusMaintenanceTest, DeleteAllRemovesSnapshotsAndRowsInOneGoAndKeepsCheckpoints) {
  TempDatabase db;
  auto pool = db.open();
  // An empty database is a success with 0, not an error.
  EXPECT_EQ(delete_all_upload_tasks(pool).value(), 0u);
  test::store(pool, test::make_snapshot());
  test::store(pool, test::make_snapshot());
  ASSERT_TRUE(kv_set(pool, "checkpoint:" + id_n(1).to_string(), "{}").has_value());
  log::CaptureSink logs;
  // The result adds both tables together: two snapshots and two status rows.
  EXPECT_EQ(delete_all_upload_tasks(pool).value(), 4u);
  EXPECT_TRUE(logs.contains("Cleared 4 total records (snapshots + status)"));
  EXPECT_EQ(db.cli("SELECT key FROM kv; SELECT count(*) FROM task_status;"),
            "checkpoint:" + id_n(1).to_string() + "\n0\n");
  EXPECT_EQ(clear_task_status_table(pool).value(), 0u);
}

TEST(StatusMaintenanceTest, RebuildInsertsReadableStatusesAndCountsEverySnapshot) {
  TempDatabase db;
  auto pool = db.open();
  const auto good = test::make_snapshot(TaskStatus::Paused);
  test::store(pool, good);
  ASSERT_TRUE(save_task_snapshot(pool, id_n(1), "not json").has_value());
  // Readable as JSON but with no status in it, so like the text above it gives no row.
  ASSERT_TRUE(save_task_snapshot(pool, id_n(2), "{\"task\":{\"id\":1}}").has_value());
  ASSERT_TRUE(upsert_task_status(pool, id_n(3), "Queued").has_value());  // row without snapshot goes

  log::CaptureSink logs;
  // The number returned is that of snapshots visited, 3, although only the Paused one yields a
  // row.
  EXPECT_EQ(rebuild_task_status_rows(pool).value(), 3u);
  EXPECT_EQ(db.cli("SELECT * FROM task_status;"), good.task.id.to_string() + "|Paused\n");
  EXPECT_TRUE(logs.contains("Rebuilt task_status table from 3 snapshots"));

  ASSERT_TRUE(delete_all_upload_tasks(pool).has_value());
  EXPECT_EQ(rebuild_task_status_rows(pool).value(), 0u);
}

TEST(StatusMaintenanceTest, LockedDatabaseFailsTheTransactionsAndChangesNothing) {
  TempDatabase db;
  // A short busy timeout, so each blocked call gives up after about 50 ms.
  auto pool = db.open(true, nullptr, std::chrono::milliseconds(50));
  test::store(pool, test::make_snapshot(TaskStatus::Queued));
  // A connection of its own outside the pool. BEGIN IMMEDIATE takes the write lock at once,
  // without needing a write first.
  auto holder = Connection::open(db.path()).value();
  ASSERT_TRUE(holder->execute_script("BEGIN IMMEDIATE").has_value());

  auto rebuilt = rebuild_task_status_rows(pool);
  ASSERT_FALSE(rebuilt.has_value());
  // Failing already at the begin means no statement has run, so there is nothing to undo.
  EXPECT_EQ(rebuilt.error().message(), "Failed to begin transaction: (code: 5) database is locked");
  auto deleted = delete_all_upload_tasks(pool);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "Failed to begin transaction: (code: 5) database is locked");

  ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value());
  EXPECT_EQ(count_tasks_by_status(pool).value().queued, 1u);
  EXPECT_EQ(get_all_task_snapshots(pool).value().size(), 1u);
}

// The status list widens the connection's page cache only while it reads; the next user of the connection
// finds the size it had.
TEST(StatusRowTest, StatusListLeavesTheConnectionsPageCacheAsItWas) {
  TempDatabase db;
  auto pool = db.open();
  // The lease ends with the lambda, so the connection is back in the pool before the listing asks
  // for one.
  const auto cache_size = [&] {
    auto lease = pool.acquire();
    EXPECT_TRUE(lease);
    auto stmt = (*lease)->prepare("PRAGMA cache_size");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->column_int64(0).value_or(0) : 0;
  };
  const std::int64_t before = cache_size();
  ASSERT_TRUE(upsert_task_status(pool, id_n(1), "Pending"));
  ASSERT_TRUE(upsert_task_status(pool, id_n(2), "Pending"));
  std::vector<std::string> seen;
  // The ids arrive as views; seen keeps its own copies, so the check afterwards does not depend on
  // how long those views last.
  auto rows = for_each_task_with_status(
      pool, "Pending", [&](std::string_view id, std::optional<std::string_view>) { seen.emplace_back(id); },
      1'000'000);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{id_n(1).to_string(), id_n(2).to_string()}));
  EXPECT_EQ(cache_size(), before);
}

}  // namespace
}  // namespace tessora::upload::database
