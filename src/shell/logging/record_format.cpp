/*
 * Formats a log record as one line whose level sits at a fixed column. The time is split into a
 * calendar day and a time of day, and each part is zero-padded to a fixed width.
 */
#include "shell/logging/record_format.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tessora::shell::logging {

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return " INFO";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return " INFO";
}

std::string format_record(support::UtcTime time, log::Level level, std::string_view target,
                          std::string_view message) {
  using namespace std::chrono;
  // Rounding down to microseconds first makes the subseconds a count of at most 999999.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  // For four-digit years the stamp takes 27 characters and the blank one more, which gives
  // kLevelColumn its 28; 42 microseconds print as "000042".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count(), padded_level(level), target, message);
}

}  // namespace tessora::shell::logging
