/*
 * Covers changes made to a stored task snapshot in place, through SQLite's JSON functions, without
 * rewriting the whole text from a TaskSnapshot. Paths are first normalized and checked for
 * permitted characters, then a batch of path and value pairs is applied to the row in kv; the
 * status functions also write the task_status row. The recurring rule is all or nothing per task:
 * a bad path, a bad value, a missing part or an unreadable snapshot leaves that task's stored data
 * as it was. Tests compare the raw row before and after, with a manual clock behind the time
 * stamps.
 */
#include "upload/store/database/sqlite_json.hpp"

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

TEST(JsonPathTest, NormalizesAndChecksCharactersOnly) {
  struct Case {
    std::string path;
    std::string result;  // normalized path, or the error's display text
  };
  // A path without a leading $ gets "$." put in front before the characters are checked, which is
  // why "a b" is reported as "$.a b". The literal with the accented letter is split because a hex
  // escape takes as many hex digits as follow, and the c of "che" would be read as part of it.
  const std::vector<Case> cases = {
      {"task.status", "$.task.status"},
      {"$.task.chunks[2].etag", "$.task.chunks[2].etag"},
      {"$", "$"},
      {"$[0]", "$[0]"},
      {"$..x", "$..x"},  // structure is SQLite's to judge
      {"$.t\xc3\xa2"
       "che_1",
       "$.t\xc3\xa2"
       "che_1"},  // Unicode letters pass
      {"", "Invalid JSONPath: Empty path"},
      {"$.bad-path", "Invalid JSONPath: Invalid SQLite JSONPath format: $.bad-path"},
      {"a b", "Invalid JSONPath: Invalid SQLite JSONPath format: $.a b"},
      {"$.x'", "Invalid JSONPath: Invalid SQLite JSONPath format: $.x'"},
      {"$.x\"", "Invalid JSONPath: Invalid SQLite JSONPath format: $.x\""},
      {"$.a*", "Invalid JSONPath: Invalid SQLite JSONPath format: $.a*"},
      {"$.\xe2\x82\xac", "Invalid JSONPath: Invalid SQLite JSONPath format: $.\xe2\x82\xac"},  // euro sign
  };
  for (const Case& c : cases) {
    auto r = normalize_json_path(c.path);
    // Success and failure are folded into one string, so a path that is wrongly accepted shows up
    // as a mismatch with the expected error text.
    EXPECT_EQ(r ? *r : r.error().display(), c.result) << c.path;
  }
}

// Starts each test with one queued task of three parts in a fresh database, stored through a pool
// that takes its time from clock_.
class SnapshotPatchTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = db_.open(true, &clock_);
    snapshot_ = test::make_snapshot(TaskStatus::Queued, 3, 1);
    test::store(pool_, snapshot_);
    id_ = snapshot_.task.id;
  }
  // Returns the JSON text together with the updated_at column, so comparing two results catches a
  // change to either.
  std::string row() {
    return db_.cli("SELECT value, updated_at FROM kv WHERE key = 'upload:" + id_.to_string() + "';");
  }
  // The path is pasted into a quoted SQL literal and must not contain a single quote. json_extract
  // gives a JSON string without its outer quotes, and cli() ends the line with a newline, hence
  // the "\n" in the expectations.
  std::string field(const std::string& path) {
    return db_.cli("SELECT json_extract(value, '" + path +
                   "') FROM kv WHERE key = 'upload:" + id_.to_string() + "';");
  }

  // Members are destroyed in reverse order, so the pool goes before the clock it points to and
  // before the database file it has open. Keep this order when adding members.
  TempDatabase db_;
  test::ManualClock clock_;
  // Holds a pool only to initialize the member; SetUp assigns the one the tests use.
  TaskDbPool pool_ = TaskDbPool::create("", {});
  TaskSnapshot snapshot_;
  Uuid id_;
};

TEST_F(SnapshotPatchTest, OneBadPathChangesNothingInTheRow) {
  const std::string before = row();
  // Moving the clock makes a stray time stamp visible: without it, a rewritten updated_at would
  // have the same text as before.
  clock_.advance(std::chrono::seconds(5));
  // Two valid changes precede the bad path, so an unchanged row proves that they were not applied
  // on their own.
  auto r = update_snapshot_fields(
      pool_, id_, {{"$.progress.speed", "7"}, {"$.task.upload_id", "\"u\""}, {"$.bad-path", "1"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Database error: Invalid JSONPath '$.bad-path': Invalid JSONPath: Invalid SQLite JSONPath "
            "format: $.bad-path");
  EXPECT_EQ(row(), before);

  // The prefix appears twice in the expected text because the reading function puts its own in
  // front of the one the path check already gives.
  auto read = read_snapshot_field(pool_, id_, "");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "Database error: Invalid JSONPath: Invalid JSONPath: Empty path");
}

TEST_F(SnapshotPatchTest, ValueThatIsNotJsonFailsTheStatementAndChangesNothing) {
  const std::string before = row();
  // Values are raw JSON text, so a string needs its own quotes. Completed without them is not
  // JSON, and SQLite rejects the whole statement, including the valid speed change.
  auto r = update_snapshot_fields(pool_, id_, {{"$.progress.speed", "1"}, {"$.task.status", "Completed"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Failed to batch update task " + id_.to_string() + ": "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("malformed JSON"), std::string::npos) << r.error().message();
  EXPECT_EQ(row(), before);
}

TEST_F(SnapshotPatchTest, BatchWritesFieldsStampsTimesAndLaterPathWins) {
  clock_.advance(std::chrono::milliseconds(1500));
  log::CaptureSink logs;
  // The first two entries name the same field once normalized: 1 is written, then 2 replaces it.
  // The log still counts 3 fields, since it counts entries and not distinct paths.
  ASSERT_TRUE(update_snapshot_fields(
                  pool_, id_,
                  {{"progress.speed", "1"}, {"$.progress.speed", "2"}, {"$.task.upload_id", "\"u\\\"1\""}})
                  .has_value());
  EXPECT_EQ(field("$.progress.speed"), "2\n");
  EXPECT_EQ(field("$.task.upload_id"), "u\"1\n");
  // The clock starts at 03:04:05, so 1500 ms later gives 03:04:06.500; the same stamp goes into
  // the JSON text and the updated_at column.
  EXPECT_EQ(field("$.last_updated"), "2024-01-02T03:04:06.500+00:00\n");
  EXPECT_EQ(db_.cli("SELECT updated_at FROM kv;"), "2024-01-02T03:04:06.500+00:00\n");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Batch updated 3 fields for task " + id_.to_string() +
                                                      " using SQLite JSON functions"});
  // The patched text still reads as a snapshot.
  auto text = get_task_snapshot(pool_, id_).value();
  ASSERT_TRUE(text.has_value());
  auto back = TaskSnapshot::parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->task.upload_id, std::optional<std::string>("u\"1"));

  const std::string unchanged = row();
  // An empty batch is a success that leaves the row alone, so callers need no check of their own
  // before calling.
  EXPECT_TRUE(update_snapshot_fields(pool_, id_, {}).has_value());
  EXPECT_EQ(row(), unchanged);
}

TEST_F(SnapshotPatchTest, MissingOrUnreadableSnapshotIsNotFound) {
  const auto other = Uuid::new_v4();
  // Saving does not check the text, which lets the test plant a row that exists but cannot be
  // parsed. The loop then expects the same answer for it as for an id that has no row.
  ASSERT_TRUE(save_task_snapshot(pool_, other, "{not json").has_value());
  for (const Uuid& id : {other, Uuid::new_v4()}) {
    auto r = update_snapshot_fields(pool_, id, {{"$.x", "1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Task " + id.to_string() + " not found or has invalid JSON");
    // The outer value() shows that the read itself succeeded; the inner optional is empty. Reading
    // treats an unusable snapshot as an absent field, while updating reports an error.
    EXPECT_FALSE(read_snapshot_field(pool_, id, "$.x").value().has_value());
  }
}

TEST_F(SnapshotPatchTest, FieldReadsStripOneQuotePairAndTreatNullAsAbsent) {
  // The stored forms differ on purpose: $.a is the four-letter string null and $.d is a real JSON
  // null, yet both read as absent. $.b holds q inside quotes of its own, which the read strips,
  // and $.f is an empty string, which stays present and must not be confused with a missing field.
  ASSERT_TRUE(update_snapshot_fields(pool_, id_,
                                     {{"$.a", "\"null\""},
                                      {"$.b", "\"\\\"q\\\"\""},
                                      {"$.c", "12.5"},
                                      {"$.d", "null"},
                                      {"$.e", "[1,2]"},
                                      {"$.f", "\"\""}})
                  .has_value());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"$.a", std::nullopt},
      {"$.b", "q"},
      {"$.c", "12.5"},
      {"$.d", std::nullopt},
      {"$.e", "[1,2]"},
      {"$.f", ""},
      {"$.missing", std::nullopt},
      {"task.status", "Queued"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(read_snapshot_field(pool_, id_, path).value(), expected) << path;
}

TEST_F(SnapshotPatchTest, StatusSyncStampsStartAndCompletionOnce) {
  // Timeline of the test: Uploading at :05 sets started_at, and again at :06 moves updated_at
  // alone. Failed at :06 sets completed_at, which Completed at :07 and Paused at :08 leave as it
  // is.
  ASSERT_TRUE(sync_task_status_json(pool_, id_, TaskStatus::Uploading).has_value());
  EXPECT_EQ(field("$.task.started_at"), "2024-01-02T03:04:05+00:00\n");
  EXPECT_EQ(field("$.task.updated_at"), "2024-01-02T03:04:05+00:00\n");
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(sync_task_status_json(pool_, id_, TaskStatus::Uploading).has_value());
  EXPECT_EQ(field("$.task.started_at"), "2024-01-02T03:04:05+00:00\n");
  EXPECT_EQ(field("$.task.updated_at"), "2024-01-02T03:04:06+00:00\n");

  ASSERT_TRUE(sync_task_status_json(pool_, id_, TaskStatus::Failed).has_value());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(sync_task_status_json(pool_, id_, TaskStatus::Completed).has_value());
  EXPECT_EQ(field("$.task.completed_at"), "2024-01-02T03:04:06+00:00\n");
  EXPECT_EQ(field("$.task.status"), "Completed\n");
  // The same call also wrote the status row, so the snapshot and task_status agree.
  EXPECT_EQ(get_task_status(pool_, id_).value(), std::optional<std::string>("Completed"));

  clock_.advance(std::chrono::seconds(1));
  // Capturing starts after the earlier calls, so the check for "Retrieved" below sees log lines of
  // the Paused write alone.
  log::CaptureSink logs;
  ASSERT_TRUE(sync_task_status_json(pool_, id_, TaskStatus::Paused).has_value());
  EXPECT_EQ(field("$.task.completed_at"), "2024-01-02T03:04:06+00:00\n");
  EXPECT_EQ(field("$.task.updated_at"), "2024-01-02T03:04:08+00:00\n");
  EXPECT_FALSE(logs.contains("Retrieved"));  // Paused reads nothing
  EXPECT_TRUE(
      logs.contains("Updated task status for " + id_.to_string() + " to Paused using SQLite JSON functions"));
  EXPECT_TRUE(TaskSnapshot::parse(get_task_snapshot(pool_, id_).value().value()).has_value());
}

TEST_F(SnapshotPatchTest, StatusSyncWithoutSnapshotLeavesTheRow) {
  const auto other = Uuid::new_v4();
  // This task has a status row but no snapshot. The sync must fail without moving the row to
  // Uploading, or the row would claim a state that no snapshot holds.
  ASSERT_TRUE(upsert_task_status(pool_, other, "Queued").has_value());
  auto r = sync_task_status_json(pool_, other, TaskStatus::Uploading);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Task " + other.to_string() + " not found or has invalid JSON");
  EXPECT_EQ(get_task_status(pool_, other).value(), std::optional<std::string>("Queued"));
}

// Status writes of many tasks in one transaction leave each snapshot and row exactly as the same writes
// one at a time do; a missing or unreadable snapshot fails alone and gets no row.
TEST_F(SnapshotPatchTest, StatusWritesTogetherEqualThemOneAtATime) {
  // The twin has the same content under another id. It takes the one-at-a-time route while id_
  // takes the batch, so their rows can be compared directly.
  TaskSnapshot twin_snapshot = snapshot_;
  twin_snapshot.task.id = Uuid::new_v4();
  test::store(pool_, twin_snapshot);
  const Uuid twin = twin_snapshot.task.id;
  const Uuid unreadable = Uuid::new_v4();
  ASSERT_TRUE(save_task_snapshot(pool_, unreadable, "{not json").has_value());
  const Uuid missing = Uuid::new_v4();
  // The sequence passes through a first start, a restart after a pause, a completion and a change
  // after completion, which are the cases where the start and completion stamps are set or kept.
  const std::vector<TaskStatus> steps = {TaskStatus::Uploading, TaskStatus::Paused,    TaskStatus::Queued,
                                         TaskStatus::Uploading, TaskStatus::Completed, TaskStatus::Paused};
  const auto snapshot_of = [&](const Uuid& id) {
    std::string text =
        db_.cli("SELECT value, updated_at FROM kv WHERE key = 'upload:" + id.to_string() + "';");
    // The id is part of the JSON text and would make the rows differ, so it is replaced. The
    // search ends because the replacement does not contain the id.
    for (std::size_t at = text.find(id.to_string()); at != std::string::npos; at = text.find(id.to_string()))
      text.replace(at, id.to_string().size(), "ID");
    return text;
  };
  for (TaskStatus step : steps) {
    // Both routes run after the same advance, so their time stamps are equal and can stay in the
    // comparison.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(sync_task_status_json(pool_, twin, step).has_value());
    const std::vector<StatusChange> changes = {{id_, step}, {missing, step}, {unreadable, step}};
    auto written = sync_task_statuses(pool_, changes);
    // Success has two levels: the outer result stands for the batch, and the inner ones, in the
    // order of the changes, for the single tasks. Two failures inside do not turn the outer result
    // into an error.
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_EQ(written->size(), 3u);
    EXPECT_TRUE((*written)[0].has_value());
    for (std::size_t k : {1u, 2u}) {
      ASSERT_FALSE((*written)[k].has_value());
      EXPECT_EQ((*written)[k].error().message(),
                "Task " + changes[k].task_id.to_string() + " not found or has invalid JSON");
    }
    EXPECT_EQ(snapshot_of(id_), snapshot_of(twin)) << name(step);
    EXPECT_EQ(get_task_status(pool_, id_).value(), std::optional<std::string>(std::string(name(step))));
  }
  EXPECT_FALSE(get_task_status(pool_, missing).value().has_value());
  EXPECT_FALSE(get_task_status(pool_, unreadable).value().has_value());
  EXPECT_TRUE(sync_task_statuses(pool_, std::vector<StatusChange>{}).value().empty());
}

TEST_F(SnapshotPatchTest, PartWritesChangeExistingPartsOnlyAndNeverAppend) {
  // The tag includes quote characters of its own, so json::quote has to escape it into a valid
  // JSON string; a plain status word can be quoted by hand.
  ASSERT_TRUE(
      update_chunk_fields(pool_, id_, {{"status", 2, "\"Completed\""}, {"etag", 2, json::quote("\"e3\"")}})
          .has_value());
  EXPECT_EQ(field("$.task.chunks[2].etag"), "\"e3\"\n");
  EXPECT_EQ(field("$.task.chunks[2].status"), "Completed\n");

  const std::string before = row();
  // Index 3 is the critical one: with three parts it lies just past the end, where SQLite's
  // json_set would append an element. 4 and 100 lie further out.
  for (std::uint64_t index : {3u, 4u, 100u}) {
    // The change to part 0 is valid by itself, so the unchanged row below shows that one missing
    // part refuses the whole batch.
    auto r =
        update_chunk_fields(pool_, id_, {{"status", 0, "\"Completed\""}, {"status", index, "\"Completed\""}});
    ASSERT_FALSE(r.has_value()) << index;
    EXPECT_EQ(r.error().message(), fmt::format("Chunk {} not found in task {}", index, id_.to_string()));
  }
  EXPECT_EQ(row(), before);
  EXPECT_EQ(db_.cli("SELECT json_array_length(value, '$.task.chunks') FROM kv;"), "3\n");

  // The field name is joined to the part's path before the check, so the message shows the full
  // path with the offending space.
  auto bad_field = update_chunk_fields(pool_, id_, {{"e tag", 0, "1"}});
  ASSERT_FALSE(bad_field.has_value());
  EXPECT_EQ(bad_field.error().message(),
            "Invalid JSONPath '$.task.chunks[0].e tag': Invalid JSONPath: Invalid SQLite JSONPath format: "
            "$.task.chunks[0].e tag");
  EXPECT_TRUE(update_chunk_fields(pool_, id_, {}).has_value());
}

}  // namespace
}  // namespace tessora::upload::database
