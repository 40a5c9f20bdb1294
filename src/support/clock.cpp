/*
 * Reads the system clocks and puts a thread to sleep in a way that a stop request can interrupt.
 */
#include "support/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace tessora::support {

UtcTime SystemClock::now() {
  return now_utc();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

bool ThreadSleeper::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  // Checked before the duration, so an earlier stop yields false even for a zero wait.
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  // A private mutex and condition: nothing ever notifies it but the stop callback inside wait_until.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The constant false predicate keeps spurious wake-ups from ending the wait early.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& system_clock() {
  // Never destroyed, so the reference stays valid while other statics are destroyed at exit.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

Sleeper& thread_sleeper() {
  static ThreadSleeper* sleeper = new ThreadSleeper();
  return *sleeper;
}

}  // namespace tessora::support
