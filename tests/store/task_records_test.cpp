/*
 * Checks that saving a list of task records leaves the same rows and log messages as saving them
 * one by one, and that a refused record does not spoil its neighbours unless SQLite ends the whole
 * transaction. Rows are read back through the sqlite3 tool, so the result does not depend on the
 * code under test.
 */
#include <gtest/gtest.h>

#include "common/fake_clock.hpp"
#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

// Zero-padding to 12 digits makes the text order of the ids follow n, which the ORDER BY
// comparisons rely on for small numbers.
support::Uuid id_n(int n) {
  return support::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

std::vector<TaskRecord> records_of(int count) {
  std::vector<TaskRecord> records;
  for (int n = 1; n <= count; ++n) records.push_back({id_n(n), fmt::format(R"({{"n":{}}})", n), "Pending"});
  return records;
}

TEST(TaskRecordsTest, AListIsStoredAsTheSingleWritesWouldStoreIt) {
  TempDatabase db;
  test::ManualClock clock;
  auto pool = db.open(true, &clock);
  log::CaptureSink logs;
  const auto records = records_of(3);
  const auto outcomes = save_task_records(pool, records);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) EXPECT_TRUE(o.snapshot && o.status);
  // The same rows as save_task_snapshot + upsert_task_status of a fourth task.
  ASSERT_TRUE(save_task_snapshot(pool, id_n(4), R"({"n":4})").has_value());
  ASSERT_TRUE(upsert_task_status(pool, id_n(4), "Pending").has_value());
  // The manual clock stands still, so both timestamp comparisons must yield 1 for the listed rows
  // and for the fourth one. Record 1 therefore prints as its key, {"n":1}, 1 and 1.
  const std::string rows = db.cli(
      "SELECT key, value, created_at = updated_at, created_at = (SELECT created_at FROM kv WHERE key LIKE "
      "'%4') FROM kv ORDER BY key; SELECT * FROM task_status ORDER BY task_id;");
  std::string want;
  for (int n = 1; n <= 4; ++n) want += fmt::format("upload:{}|{{\"n\":{}}}|1|1\n", id_n(n).to_string(), n);
  for (int n = 1; n <= 4; ++n) want += id_n(n).to_string() + "|Pending\n";
  EXPECT_EQ(rows, want);
  const std::string id = id_n(1).to_string();
  const auto& m = logs.messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3),
            (std::vector<std::string>{"Set key 'upload:" + id + "' with value length: 7",
                                      "Saved task snapshot for task " + id,
                                      "Upserted task status for " + id + " to 'Pending'"}));
  EXPECT_TRUE(save_task_records(pool, {}).empty());
}

TEST(TaskRecordsTest, AFailedRecordFailsAloneUnlessSqliteRollsTheListBack) {
  struct Case {
    const char* name;
    const char* trigger;  // on the second record's snapshot row
    bool others_kept;
  };
  // RAISE(ABORT) undoes just the refused statement, so records 1 and 3 stay and both tables count
  // 2. RAISE(ROLLBACK) ends the transaction, so record 1 is lost although its own insert had
  // succeeded; its outcome must then be turned into a failure, and both tables count 0.
  const Case cases[] = {
      {"statement aborted", "SELECT RAISE(ABORT, 'refused here')", true},
      {"transaction rolled back", "SELECT RAISE(ROLLBACK, 'refused here')", false},
  };
  for (const auto& c : cases) {
    TempDatabase db;
    auto pool = db.open();
    const std::string second = id_n(2).to_string();
    db.cli(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key = 'upload:{}' BEGIN {}; END;",
                       second, c.trigger));
    const auto outcomes = save_task_records(pool, records_of(3));
    ASSERT_EQ(outcomes.size(), 3u) << c.name;
    ASSERT_FALSE(outcomes[1].snapshot) << c.name;
    EXPECT_EQ(outcomes[1].snapshot.error().display(),
              "Database error: Failed to set key 'upload:" + second + "': (code: 19) refused here")
        << c.name;
    EXPECT_EQ(outcomes[0].snapshot.has_value(), c.others_kept) << c.name;
    EXPECT_EQ(outcomes[2].snapshot.has_value(), c.others_kept) << c.name;
    const std::string kept = c.others_kept ? "2\n2\n" : "0\n0\n";
    EXPECT_EQ(db.cli("SELECT count(*) FROM kv; SELECT count(*) FROM task_status;"), kept) << c.name;
  }
}

}  // namespace
}  // namespace tessora::upload::database
