// The running count of the status rows: after every kind of write (the store's own, plain SQL, rolled back,
// failed half-way, through several connections at once) the count answers what the table holds, as an
// independent reader (the sqlite3 tool) counts it; and the file keeps the migration's schema.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "store/store_fixture.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/sqlite_json.hpp"

namespace tessora::upload::database {
namespace {

// "Completed|2\nPending|1\n" -> the map the count answers.
StatusCounts parse_cli_counts(const std::string& text) {
  // Splits on newlines, then on the first bar. In the example the first newline is at 11, so the
  // next line starts at 12; after the second newline at 21, start is 22, the text's size, and the
  // loop ends. Empty text gives an empty map.
  StatusCounts counts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto bar = line.find('|'); bar != std::string::npos) {
      counts[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    start = end + 1;
  }
  return counts;
}

// The reference the tally is held against. GROUP BY gives no line for a status without rows, so
// the tally must drop a status whose count falls to zero rather than keep it as 0.
StatusCounts table_counts(const test::TempDatabase& db) {
  return parse_cli_counts(db.cli("SELECT status, COUNT(*) FROM task_status GROUP BY status;"));
}

// Takes the caller's lease so that the statement runs on the same connection, inside whatever
// transaction is open there. Pass false for ok when the statement is meant to fail.
void exec(TaskDbPool::Lease& lease, const char* sql, bool ok = true) {
  EXPECT_EQ(lease->execute_script(sql).has_value(), ok) << sql;
}

TEST(StatusTallyTest, CountsFollowEveryKindOfWriteAsTheTableHoldsThem) {
  test::TempDatabase db;
  auto pool = db.open();
  std::vector<TaskSnapshot> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(test::make_snapshot(TaskStatus::Pending));
  const auto id = [&](int i) { return tasks[static_cast<std::size_t>(i)].task.id; };

  // The steps run in order on one database and each starts from the rows left by the one before,
  // so moving or removing a step changes what later ones test. The name goes into the trace and
  // tells which step failed.
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"the empty table", [] {}},
      {"new tasks",
       [&] {
         for (const auto& t : tasks) test::store(pool, t);
       }},
      {"a batch of new records",
       [&] {
         std::vector<TaskRecord> records;
         for (int i = 0; i < 3; ++i) {
           auto s = test::make_snapshot(TaskStatus::Queued);
           records.push_back({s.task.id, s.to_json().value(), "Queued"});
         }
         // Each record has an outcome of its own, so all are checked rather than one overall
         // result.
         for (const auto& outcome : save_task_records(pool, records)) EXPECT_TRUE(outcome.status.has_value());
       }},
      {"a status upsert", [&] { EXPECT_TRUE(upsert_task_status(pool, id(0), "Uploading").has_value()); }},
      {"an upsert to the same status", [&] { EXPECT_TRUE(upsert_task_status(pool, id(0), "Uploading")); }},
      {"a status write with its snapshot",
       [&] { EXPECT_TRUE(write_task_status(pool, id(1), TaskStatus::Completed).row.has_value()); }},
      {"a batch of status writes",
       [&] {
         const StatusChange changes[] = {{id(2), TaskStatus::Paused}, {id(3), TaskStatus::Failed}};
         EXPECT_TRUE(sync_task_statuses(pool, changes).has_value());
       }},
      {"a row deleted", [&] { EXPECT_TRUE(delete_task_status_row(pool, id(3)).value()); }},
      {"a status text outside the seven",
       [&] {
         auto lease = pool.acquire().value();
         // Turns just one of the three Queued rows, the one with the lowest rowid, into 'Odd'; two
         // Queued remain.
         exec(lease,
              "UPDATE task_status SET status = 'Odd' WHERE status = 'Queued' AND rowid = "
              "(SELECT MIN(rowid) FROM task_status WHERE status = 'Queued')");
       }},
      {"a rolled-back transaction",
       [&] {
         auto lease = pool.acquire().value();
         // No commit follows, so leaving the scope rolls back. The transaction is declared after
         // the lease and is destroyed before it, while the connection is still held.
         auto transaction = Transaction::begin(*lease).value();
         // Moves all six rows to one status, then deletes some of them. Both changes must vanish
         // from the tally with the rollback.
         exec(lease, "UPDATE task_status SET status = 'Cancelled'");
         exec(lease, "DELETE FROM task_status WHERE status = 'Cancelled' AND rowid % 2 = 0");
       }},
      {"a statement that fails half-way, alone",
       [&] {
         auto lease = pool.acquire().value();
         // The first row moves, the second collides with it: the statement undoes the first.
         exec(lease, "UPDATE task_status SET status = 'Failed', task_id = 'same'", false);
       }},
      {"a statement that fails half-way inside a transaction that commits",
       [&] {
         auto lease = pool.acquire().value();
         auto transaction = Transaction::begin(*lease).value();
         // SQLite undoes the failed statement but leaves the transaction open. The tally must drop
         // that statement's changes and still count the insert below once the commit goes through.
         exec(lease, "UPDATE task_status SET status = 'Failed', task_id = 'same'", false);
         exec(lease, "INSERT INTO task_status (task_id, status) VALUES ('extra', 'Cancelled')");
         EXPECT_TRUE(transaction.commit().has_value());
       }},
      {"the status rows rebuilt from the snapshots",
       [&] { EXPECT_TRUE(rebuild_task_status_rows(pool).has_value()); }},
      {"the table cleared", [&] { EXPECT_TRUE(clear_task_status_table(pool).has_value()); }},
      {"new rows after the clear", [&] { test::store(pool, test::make_snapshot(TaskStatus::Queued)); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    auto counted = get_status_counts(pool);
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    // Compared after every step, so a wrong count is caught at the write that caused it and not at
    // the end.
    EXPECT_EQ(*counted, table_counts(db));
    // Once counted, the tally answers the next count without a scan.
    EXPECT_TRUE(pool.status_tally().counts().has_value());
  }
}

TEST(StatusTallyTest, TheFileKeepsTheMigrationSchemaAlone) {
  test::TempDatabase db;
  // The first pool lives only inside this lambda: it migrates the file and is closed before the
  // second pool opens the file without migrating.
  const std::string before = [&] {
    auto pool = db.open();
    return db.cli("SELECT type, name FROM sqlite_master ORDER BY name;");
  }();
  auto pool = db.open(false);
  test::store(pool, test::make_snapshot(TaskStatus::Pending));
  EXPECT_EQ(count_tasks_by_status(pool).value().pending, 1u);
  // A store and a count must add no table, index or trigger to the file; the tally is kept
  // elsewhere.
  EXPECT_EQ(db.cli("SELECT type, name FROM sqlite_master ORDER BY name;"), before);
  EXPECT_EQ(db.cli("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger';"), "0\n");
}

TEST(StatusTallyTest, AFileMigratedAfterThePoolOpenedIsCountedFromItsRows) {
  test::TempDatabase db;
  auto pool = db.open(false);
  // This failure must not stick: the same pool has to count correctly once the table exists.
  EXPECT_FALSE(get_status_counts(pool).has_value());  // no table yet
  ASSERT_TRUE(apply_migrations(db.path(), task_database_migrations()).has_value());
  test::store(pool, test::make_snapshot(TaskStatus::Pending));
  test::store(pool, test::make_snapshot(TaskStatus::Completed));
  EXPECT_EQ(get_status_counts(pool).value(), (StatusCounts{{"Completed", 1}, {"Pending", 1}}));
  // A further write after the first successful count, to show that the tally also follows changes
  // on a file migrated late.
  test::store(pool, test::make_snapshot(TaskStatus::Completed));
  EXPECT_EQ(get_status_counts(pool).value(), table_counts(db));
}

TEST(StatusTallyTest, ACountWhileAnotherHoldsTheWriteLockAnswersTheScanWithoutWaiting) {
  test::TempDatabase db;
  // A count that waited for the lock would hang here for the whole busy timeout.
  auto pool = db.open(true, nullptr, std::chrono::hours(1));
  // Nothing has been counted yet, so the first count comes while the lock is held.
  test::store(pool, test::make_snapshot(TaskStatus::Pending));
  test::store(pool, test::make_snapshot(TaskStatus::Completed));
  auto holder = Connection::open(db.path()).value();
  ASSERT_TRUE(holder->execute_script("BEGIN IMMEDIATE").has_value());

  EXPECT_EQ(get_status_counts(pool).value(), (StatusCounts{{"Completed", 1}, {"Pending", 1}}));
  EXPECT_FALSE(pool.status_tally().counts().has_value());  // not rebuilt without the lock

  ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value());
  // With the lock free, an ordinary count gives the same answer and this time leaves a tally
  // behind.
  EXPECT_EQ(get_status_counts(pool).value(), (StatusCounts{{"Completed", 1}, {"Pending", 1}}));
  EXPECT_TRUE(pool.status_tally().counts().has_value());
}

TEST(StatusTallyConcurrencyTest, ParallelWritersAndCountersEndWithTheTableCount) {
  test::TempDatabase db;
  auto pool = db.open();
  constexpr int kWriters = 4;
  constexpr int kTasksEach = 25;
  const TaskStatus path[] = {TaskStatus::Queued, TaskStatus::Uploading, TaskStatus::Completed};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The body must not use w: it would be captured by reference while the loop goes on changing
    // it.
    threads.emplace_back([&] {
      for (int i = 0; i < kTasksEach; ++i) {
        auto s = test::make_snapshot(TaskStatus::Pending);
        test::store(pool, s);
        for (TaskStatus status : path)
          EXPECT_TRUE(write_task_status(pool, s.task.id, status).row.has_value());
        // Hits i = 0, 5, 10, 15 and 20, so each writer deletes 5 of its 25 rows.
        if (i % 5 == 0) {
          EXPECT_TRUE(delete_task_status_row(pool, s.task.id).has_value());
        }
      }
    });
  }
  // Counts while the writers are busy. Only success is checked, as the right figure at any moment
  // depends on timing.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(get_status_counts(pool).has_value());
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_status_counts(pool).value(), table_counts(db));
  // 4 * 25 * 4 / 5 = 80 rows, all Completed. The line above would also pass if the table itself
  // had lost a write; this fixed number would not.
  EXPECT_EQ(get_status_counts(pool).value(), (StatusCounts{{"Completed", kWriters * kTasksEach * 4 / 5}}));
}

}  // namespace
}  // namespace tessora::upload::database
