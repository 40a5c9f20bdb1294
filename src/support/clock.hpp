// Seams for time: `Clock` reads the wall and the monotonic clock, `Sleeper` waits. Code that stamps times,
// measures intervals or backs off takes them by reference, so tests can swap in the manual ones of
// tests/common/fake_clock.hpp and never sleep for real.
//
// Owns only reading clocks and waiting; text forms of instants live in support/time.hpp.
// Thread safety: every implementation, the real ones included, is safe for concurrent use from any thread
// without external synchronisation.
#pragma once

#include "support/time.hpp"

#include <chrono>
#include <stop_token>

namespace tessora::support {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // The current UTC instant. May jump when the system time is changed; use steady_now() for intervals.
  [[nodiscard]] virtual UtcTime now() = 0;

  // A monotonic instant, only meaningful as a difference to another one of the same clock.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  virtual ~Sleeper() = default;

  // Blocks the calling thread for `duration` or until a stop is requested on `stop`, whichever comes first.
  // Returns true when the whole duration passed, false when the wait ended (or never began) because of a stop
  // request. A zero or negative duration returns at once.
  virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// The system clocks.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] UtcTime now() override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() override;
};

// Waits on the steady clock; a stop request wakes the sleeper at once.
class ThreadSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

// Process-wide real instances that production wires in. They belong to this module and must never be deleted.
[[nodiscard]] Clock& system_clock();
[[nodiscard]] Sleeper& thread_sleeper();

}  // namespace tessora::support
