// The pool's idle and lifetime limits of its connections, with the default limits and a manual clock. A
// TEMP table lives only on the connection that made it, so it tells whether a lease got the same one.
#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload::database {
namespace {

using std::chrono::seconds;

// ASSERT_TRUE in a void helper returns from the helper alone, so a failure here is recorded but
// the calling test goes on.
void mark(TaskDbPool::Lease& lease) {
  ASSERT_TRUE(lease->execute_script("CREATE TEMP TABLE IF NOT EXISTS marker (x)").has_value());
}

// Reads the temp schema of the leased connection: the count is 1 on the connection that ran mark()
// and 0 on a newly opened one.
bool marked(TaskDbPool::Lease& lease) {
  auto stmt = lease->prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  auto n = stmt->column_int64(0);
  return n && *n == 1;
}

TEST(PoolLimitsTest, AConnectionIsReusedOnlyWithinItsIdleAndLifetimeLimits) {
  struct Case {
    const char* name;
    // The pauses add up for the lifetime, while the idle time starts again with each lease that is
    // given back.
    std::vector<seconds> uses;  // pauses before each later lease after the one that marks
    bool same_at_last;
  };
  // The cases bracket both limits from each side. 599 s idle keeps the connection and 600 s drops
  // it; pauses of 500 + 500 + 500 + 299 = 1799 s keep it, and one second more, 1800 s, ends its
  // lifetime although no single pause reached 600 s.
  const Case cases[] = {
      {"idle just under the idle limit", {seconds(599)}, true},
      {"idle for the idle limit", {seconds(600)}, false},
      {"used before every idle limit, under the lifetime",
       {seconds(500), seconds(500), seconds(500), seconds(299)},
       true},
      {"used before every idle limit, up to the lifetime",
       {seconds(500), seconds(500), seconds(500), seconds(300)},
       false},
      {"idle for hours", {seconds(7200)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDatabase db;
    test::ManualClock clock;
    auto pool = db.open(true, &clock);
    {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.has_value());
      mark(*lease);
    }
    bool same = true;
    for (const auto pause : c.uses) {
      clock.advance(pause);
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.has_value());
      same = marked(*lease);
      // Once the marked connection is gone, a later lease cannot bring it back, so the remaining
      // pauses tell nothing more.
      if (!same) break;
    }
    EXPECT_EQ(same, c.same_at_last);
  }
}

TEST(PoolLimitsTest, ALeasedConnectionPastItsLifetimeServesItsHolderAndIsClosedWhenGivenBack) {
  test::TempDatabase db;
  test::ManualClock clock;
  auto pool = db.open(true, &clock);
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    mark(*lease);
    clock.advance(seconds(3600));
    EXPECT_TRUE(marked(*lease));  // never taken away while leased
    ASSERT_TRUE((*lease)
                    ->execute_script("INSERT INTO kv (key, value, created_at, updated_at) "
                                     "VALUES ('k', 'v', 'c', 'u')")
                    .has_value());
  }
  // The first lease ended with the block above, and that return is where the expired connection is
  // dropped; the inserted row survives because it is in the file, unlike the temp table.
  auto next = pool.acquire();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(marked(*next));
  EXPECT_EQ(db.cli("SELECT value FROM kv WHERE key = 'k';"), "v\n");
}

TEST(PoolLimitsTest, ClosingStaleConnectionsFreesTheirPlacesUnderTheMaximum) {
  test::TempDatabase db;
  test::ManualClock clock;
  PoolOptions options;
  options.clock = &clock;
  options.max_connections = 2;
  // The last acquire() below has to wait for a place that does not come free, so a short timeout
  // keeps the test quick.
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto opened = connect_task_database(db.path(), options);
  ASSERT_TRUE(opened.has_value());
  auto pool = *opened;
  {
    // Both leases are held at once, which forces two separate connections and fills the maximum of
    // 2.
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a && b);
    mark(*a);
    mark(*b);
  }
  clock.advance(seconds(601));
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b) << "both places were freed by closing the idle connections";
  EXPECT_FALSE(marked(*a));
  EXPECT_FALSE(marked(*b));
  // a and b are still leased here, so a third request exceeds the maximum and fails after the 200
  // ms timeout.
  EXPECT_FALSE(pool.acquire().has_value()) << "the maximum still holds";
}

}  // namespace
}  // namespace tessora::upload::database
