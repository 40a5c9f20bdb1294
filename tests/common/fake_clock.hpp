// Manual time for tests: a `ManualClock` that only moves when the test says so, and a `ManualSleeper` that
// never blocks but records each wait and moves the clock by it, so back-off and timer code runs instantly and
// its waits can be checked exactly.
//
// Both are safe for concurrent use: code under test may call them from worker threads while the test
// advances.
#pragma once

#include "support/clock.hpp"

#include <mutex>
#include <vector>

namespace tessora::test {

class ManualClock final : public support::Clock {
 public:
  // Starts at `start` on the wall clock and at an arbitrary fixed steady instant.
  explicit ManualClock(support::UtcTime start = support::from_unix_nanos(1'704'164'645'000'000'000))
      : wall_(start) {}

  support::UtcTime now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  // Moves both clocks forward by `step`.
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    wall_ += step;
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }
  // Sets the wall clock only, as a user changing the system time would; the steady clock keeps its value.
  void set_wall(support::UtcTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }

 private:
  std::mutex mutex_;
  support::UtcTime wall_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

class ManualSleeper final : public support::Sleeper {
 public:
  // REQUIRES: `clock` (if given) outlives this sleeper.
  explicit ManualSleeper(ManualClock* clock = nullptr) : clock_(clock) {}

  // Records `duration`, advances the clock by it and returns at once; false (nothing recorded) when a stop
  // was already requested.
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    if (clock_ != nullptr && duration > std::chrono::nanoseconds::zero()) clock_->advance(duration);
    return true;
  }

  // Every wait asked for so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  ManualClock* clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tessora::test
