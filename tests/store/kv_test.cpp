/*
 * Pins the behaviour of the key-value table and of the task snapshot listing built on it. Each
 * test opens a temporary database, writes through the kv functions or plain SQL, and compares
 * results, stored rows and log lines. Log capture starts after the database is opened, so exact
 * message lists hold only what the calls under test wrote. Results have two levels: the outer one
 * tells whether the query worked, the inner one whether the key was there.
 */
#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/database/kv_operations.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

TEST(KvTest, SecondSetReplacesValueAndUpdatedAtButKeepsCreatedAt) {
  TempDatabase db;
  // This instant is 2024-01-02 03:04:05.5 UTC. The pool takes its time from the manual clock, so
  // the stamps can be compared exactly.
  test::ManualClock clock(support::from_unix_nanos(1'704'164'645'500'000'000));
  auto pool = db.open(true, &clock);
  log::CaptureSink logs;

  ASSERT_TRUE(kv_set(pool, "upload:k", "first").has_value());
  // Moves the clock from 05.500 to 07.500, so a rewritten created_at would show up in the row.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(kv_set(pool, "upload:k", "second value").has_value());

  EXPECT_EQ(db.cli("SELECT key, value, created_at, updated_at FROM kv;"),
            "upload:k|second value|2024-01-02T03:04:05.500+00:00|2024-01-02T03:04:07.500+00:00\n");
  // The log carries the value's length, not its text: "first" is 5 and "second value" is 12.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Set key 'upload:k' with value length: 5",
                                                       "Set key 'upload:k' with value length: 12"}));
  EXPECT_EQ(logs.records()[0].target, "sync_lib::upload::database::core");
}

TEST(KvTest, MissingKeysAreNoErrorsAndLogNothing) {
  TempDatabase db;
  auto pool = db.open();
  log::CaptureSink logs;
  auto got = kv_get(pool, "never");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  auto removed = kv_delete(pool, "never");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(logs.messages().empty());

  // An empty value is still a stored value: reading it gives "" and not nullopt, and deleting it
  // reports true.
  ASSERT_TRUE(kv_set(pool, "empty", "").has_value());
  EXPECT_EQ(kv_get(pool, "empty").value(), std::optional<std::string>(""));
  removed = kv_delete(pool, "empty");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Set key 'empty' with value length: 0", "Deleted key 'empty'"}));
}

TEST(KvTest, ValuesAreOpaqueTextAndSqlTextInThemIsInert) {
  TempDatabase db;
  auto pool = db.open();
  // Both the key and the value would end the statement early if pasted into SQL; the one remaining
  // row shows they were taken as data.
  const std::string tricky = "not json'); DROP TABLE kv; --";
  ASSERT_TRUE(kv_set(pool, "k'; DELETE FROM kv; --", tricky).has_value());
  EXPECT_EQ(kv_get(pool, "k'; DELETE FROM kv; --").value(), std::optional<std::string>(tricky));
  EXPECT_EQ(db.cli("SELECT count(*) FROM kv;"), "1\n");
}

TEST(KvTest, ValueThatIsNotTextFailsToParse) {
  TempDatabase db;
  auto pool = db.open();
  // Plain SQL is used because the row has to hold a blob. X'41' is the byte for "A", so it is the
  // column type, not unreadable content, that makes the read fail.
  db.cli("INSERT INTO kv VALUES ('blob', X'41', 'c', 'u');");
  auto got = kv_get(pool, "blob");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("Failed to parse value for key 'blob': "))
      << got.error().message();
  // One bad row fails the whole scan instead of being skipped, and this message doesn't name the
  // key.
  auto scan = kv_get_by_prefix(pool, "bl");
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().message().starts_with("Failed to parse value: ")) << scan.error().message();
}

TEST(KvTest, SnapshotListingTakesOnlyExactPrefixAndUuidKeys) {
  TempDatabase db;
  auto pool = db.open();
  const auto a = support::Uuid::parse("00000000-0000-4000-8000-00000000000a").value();
  const auto b = support::Uuid::parse("00000000-0000-4000-8000-00000000000b").value();
  const auto c = support::Uuid::parse("00000000-0000-4000-8000-00000000000c").value();
  // Saved as c, a, b so that the a, b, c order expected below can't come from insertion order.
  for (const auto& id : {c, a, b})
    ASSERT_TRUE(save_task_snapshot(pool, id, "{\"n\":\"" + id.to_string() + "\"}"));
  // Four near misses: a prefix in capitals, a key that is no UUID, another prefix, and a UUID with
  // one character too many.
  ASSERT_TRUE(kv_set(pool, "UPLOAD:" + a.to_string(), "upper").has_value());
  ASSERT_TRUE(kv_set(pool, "upload:notauuid", "junk").has_value());
  ASSERT_TRUE(kv_set(pool, "checkpoint:" + a.to_string(), "cp").has_value());
  ASSERT_TRUE(kv_set(pool, "upload:" + c.to_string() + "x", "not json").has_value());

  auto scan = kv_get_by_prefix(pool, "upload:");
  ASSERT_TRUE(scan.has_value());
  // Three snapshots, the capitalised key, "notauuid" and the key ending in "x" make 6;
  // "checkpoint:" doesn't match.
  EXPECT_EQ(scan->size(), 6u);  // LIKE ignores case: the capitalised key is scanned

  log::CaptureSink logs;
  auto snapshots = get_all_task_snapshots(pool);
  ASSERT_TRUE(snapshots.has_value());
  // Of the 6 scanned rows, the capitalised prefix and the two keys without a valid UUID are
  // dropped, which leaves 3. The size is asserted before the elements are indexed.
  ASSERT_EQ(snapshots->size(), 3u);
  EXPECT_EQ((*snapshots)[0].first, a);
  EXPECT_EQ((*snapshots)[1].first, b);
  EXPECT_EQ((*snapshots)[2].first, c);
  EXPECT_EQ((*snapshots)[0].second, "{\"n\":\"" + a.to_string() + "\"}");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Retrieved 6 items with prefix 'upload:'",
                                                       "Retrieved 3 task snapshots"}));
  EXPECT_EQ(db.cli("SELECT count(*) FROM kv;"), "7\n");  // skipped rows stay
}

TEST(KvTest, MissingTableKeepsSqliteMessageInEveryError) {
  TempDatabase db;
  // Without migrations there is no kv table, so every call in the list fails and error() can be
  // read directly.
  auto pool = db.open(/*migrate=*/false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kv_set(pool, "k", "v").error().message(), "Failed to set key 'k': "},
      {kv_delete(pool, "k").error().message(), "Failed to delete key 'k': "},
      {kv_get_by_prefix(pool, "p").error().message(), "Failed to get items by prefix 'p': "},
      {get_all_task_snapshots(pool).error().message(), "Failed to get items by prefix 'upload:': "},
  };
  for (const auto& [message, prefix] : cases) {
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find("no such table: kv"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tessora::upload::database
