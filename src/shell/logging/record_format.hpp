// The text of one log record, the same for the log file and the console:
//   2025-03-01T08:09:10.123456Z  INFO sync_lib::log: message
// the UTC time with six fractional digits (truncated) and "Z", a blank, the level right-aligned to five
// characters, a blank, the target, ": " and the message, then a line feed. No colour escapes; the console
// colours the level column [kLevelColumn, kLevelColumn + kLevelWidth) itself.
//
// Pure functions, thread-safe.
#pragma once

#include "support/log.hpp"
#include "support/time.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tessora::shell::logging {

inline constexpr std::size_t kLevelColumn = 28;  // after "YYYY-MM-DDThh:mm:ss.ffffffZ "
inline constexpr std::size_t kLevelWidth = 5;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
[[nodiscard]] std::string_view padded_level(log::Level level);

[[nodiscard]] std::string format_record(support::UtcTime time, log::Level level, std::string_view target,
                                        std::string_view message);

}  // namespace tessora::shell::logging
