// UTC instants and their text forms: RFC 3339 (written with "Z" or with "+00:00", read leniently with any
// offset) and the English HTTP date of request headers.
//
// Owns only conversions between instants and text; reading the clock for tests goes through
// support/clock.hpp. Formatting never depends on the process locale or time zone. All functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessora::support {

// A UTC instant with nanosecond resolution (about the years 1678 to 2261). Plain std::chrono arithmetic
// applies: `t + std::chrono::milliseconds(500)`, comparisons, `std::chrono::floor<std::chrono::seconds>(t)`.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock read now, as a UTC instant.
[[nodiscard]] UtcTime now_utc();

// The instant `nanos` nanoseconds after 1970-01-01T00:00:00Z, and back.
[[nodiscard]] UtcTime from_unix_nanos(std::int64_t nanos);
[[nodiscard]] std::int64_t to_unix_nanos(UtcTime time);

// "2024-01-02T03:04:05Z". The fraction of the second appears only when it is not zero, with 3 digits for
// whole milliseconds, else 6 for whole microseconds, else 9. The form of the stored records and event
// envelopes.
[[nodiscard]] std::string format_rfc3339_z(UtcTime time);

// The same text ending in "+00:00" instead of "Z". The form the task store writes.
[[nodiscard]] std::string format_rfc3339_offset(UtcTime time);

// Reads an RFC 3339 date-time and converts it to UTC: "YYYY-MM-DD", a separator "T", "t" or a blank,
// "hh:mm:ss", an optional fraction of 1 or more digits (digits past the ninth are dropped), then the offset
// "Z"/"z", "+hh:mm"/"-hh:mm" or "UTC" in any case. On failure returns one of the parser messages:
// "premature end of input", "input contains invalid characters", "input is out of range" (a field outside its
// range, such as month 13, February 30, hour 24, or an instant outside UtcTime's span), "trailing input".
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// "Tue, 02 Jan 2024 03:04:05 GMT": "%a, %d %b %Y %H:%M:%S GMT" with English names, sub-seconds dropped.
[[nodiscard]] std::string format_http_date(UtcTime time);

}  // namespace tessora::support
