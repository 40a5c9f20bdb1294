// A periodic timer on the Clock/Sleeper seams: ticks at start, start + period, start + 2 periods, ... on the
// monotonic clock. Ticks missed while the caller was busy are not skipped or shifted: they come at once, one
// per wait, until the timer has caught up.
//
// Not thread-safe: one thread waits on it. The clock and the sleeper must outlive it.
#pragma once

#include <chrono>
#include <stop_token>

#include "support/clock.hpp"

namespace tessora::support {

class PeriodicTimer {
 public:
  // REQUIRES: period > 0.
  PeriodicTimer(std::chrono::nanoseconds period, Clock& clock, Sleeper& sleeper)
      : period_(period), clock_(clock), sleeper_(sleeper) {}

  // Waits for the next tick; the first comes at once. False when a stop was requested (before or during the
  // wait); the tick is then not taken.
  bool wait(std::stop_token stop) {
    if (stop.stop_requested()) return false;
    const auto now = clock_.steady_now();
    if (!started_) {
      started_ = true;
      next_ = now;
    }
    if (next_ > now && !sleeper_.sleep_for(next_ - now, stop)) return false;
    next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock& clock_;
  Sleeper& sleeper_;
  bool started_ = false;
  std::chrono::steady_clock::time_point next_{};  // the instant of the next tick, once started
};

}  // namespace tessora::support
