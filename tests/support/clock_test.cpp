/*
 * Checks the real clock and thread sleeper, then the manual pair that other tests use in their
 * place. A sleeper returns true after the full wait and false when a stop request prevents or cuts
 * it short. The manual sleeper records the wait and advances its clock instead of blocking.
 */
#include "support/clock.hpp"

#include "common/fake_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessora::support {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, SystemClockFollowsTheSystem) {
  Clock& clock = system_clock();
  // The reference readings come first, so the clock's own readings cannot be earlier than them.
  const auto wall_before = now_utc();
  const auto steady_before = std::chrono::steady_clock::now();
  const auto wall = clock.now();
  const auto steady = clock.steady_now();
  EXPECT_GE(wall, wall_before);
  EXPECT_GE(steady, steady_before);
  EXPECT_EQ(&clock, &system_clock());
}

TEST(ClockTest, ThreadSleeperWaitsTheWholeDurationWithoutStop) {
  Sleeper& sleeper = thread_sleeper();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleeper.sleep_for(20ms, std::stop_token{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(sleeper.sleep_for(0ns, std::stop_token{}));
  EXPECT_TRUE(sleeper.sleep_for(-5ms, std::stop_token{}));
}

TEST(ClockTest, ThreadSleeperRefusesToStartAfterStop) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(thread_sleeper().sleep_for(1h, source.get_token()));
}

TEST(ClockConcurrencyTest, StopRequestWakesAThreadSleeperEarly) {
  std::stop_source source;
  bool completed = true;
  std::thread waiter([&] { completed = thread_sleeper().sleep_for(1h, source.get_token()); });
  // Gives the waiter time to fall asleep. If the stop still arrives first, the sleeper refuses to
  // start and the result is false as well, so the test does not depend on winning this race.
  std::this_thread::sleep_for(10ms);
  source.request_stop();
  waiter.join();  // would hang for an hour if the stop were missed
  EXPECT_FALSE(completed);
}

TEST(ClockTest, ManualSleeperRecordsWaitsAndMovesTheManualClock) {
  test::ManualClock clock;
  test::ManualSleeper sleeper(&clock);
  const auto wall = clock.now();
  const auto steady = clock.steady_now();

  EXPECT_TRUE(sleeper.sleep_for(1s, std::stop_token{}));
  EXPECT_TRUE(sleeper.sleep_for(2s, std::stop_token{}));
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(clock.now() - wall, 3s);
  EXPECT_EQ(clock.steady_now() - steady, 3s);

  // Setting the wall time back to its start must leave steady time at 3 s, as steady time does not
  // go backwards.
  clock.set_wall(wall);
  EXPECT_EQ(clock.now(), wall);
  EXPECT_EQ(clock.steady_now() - steady, 3s);

  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(sleeper.sleep_for(1s, source.get_token()));
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
}

}  // namespace
}  // namespace tessora::support
