// Retrying one operation with exponential back-off: `RetryConfig` and `retry_with_backoff`.
//
// Owns the attempt count, the delays and the WARN line before each repetition (target
// "sync_lib::upload::oss"); what an attempt does and which failures matter afterwards belong to the caller.
// Waiting goes through the `Sleeper` seam, so tests never sleep for real.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>

#include "support/clock.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload {

struct RetryConfig {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::uint32_t max_attempts = 3;
};

// Delay before attempt n + 1 after n failures: base_delay * 2^(n-1), at most max_delay.
[[nodiscard]] inline std::chrono::nanoseconds backoff_delay(const RetryConfig& config,
                                                            std::uint32_t failures) {
  std::chrono::nanoseconds delay = config.base_delay;
  for (std::uint32_t i = 1; i < failures && delay < config.max_delay; ++i) delay *= 2;
  return std::min(delay, config.max_delay);
}

// Runs `attempt` (callable returning std::expected<T, CommandError>) until it succeeds or max_attempts
// attempts have failed; returns the first value or the last error. Every failure is retried alike. Logs WARN
// "Operation failed (attempt n), retrying in 1s: <error debug form>" before each repetition, never after the
// last attempt. A stop request during a wait ends the run with the last error.
template <class Attempt>
auto retry_with_backoff(const RetryConfig& config, support::Sleeper& sleeper, std::stop_token stop,
                        Attempt&& attempt) -> decltype(attempt()) {
  std::uint32_t failures = 0;
  while (true) {
    auto result = attempt();
    if (result) return result;
    ++failures;
    if (failures >= config.max_attempts) return result;
    const auto delay = backoff_delay(config, failures);
    log::warn("sync_lib::upload::oss", "Operation failed (attempt {}), retrying in {}: {}", failures,
              support::debug_duration(delay), result.error().debug());
    if (!sleeper.sleep_for(delay, stop)) return result;
  }
}

}  // namespace tessora::upload
