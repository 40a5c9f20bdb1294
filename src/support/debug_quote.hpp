// Debug forms of values in log lines: texts and paths in double quotes with backslash escapes, optionals as
// "Some(...)" / "None", durations with their unit ("1s", "250ms"), lists and count maps.
//
// Owns only the text of these forms; it never logs and never decides what may be logged (callers redact
// secrets first). All functions are pure and thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessora::support {

// `text` in double quotes. Escapes: \" \\ \n \r \t \0; other control characters (U+0001 to U+001F, U+007F,
// U+0080 to U+009F) as \u{1b}, lower-case hex without leading zeros; bytes that are not valid UTF-8 as \xff.
// Everything else, non-ASCII letters and the single quote included, is copied unchanged.
// Example: a\"b<TAB>c -> "a\\\"b\tc".
[[nodiscard]] std::string debug_quote(std::string_view text);

// The path's bytes in the form of debug_quote: "C:\\data" shows each backslash doubled.
[[nodiscard]] std::string debug_path(const std::filesystem::path& path);

// "1s", "2s", "1.5s", "250ms", "1.000001ms", "10µs", "7ns", "0ns": the largest unit (s, ms, µs, ns) in which
// the value is at least 1, with the exact remainder as a decimal fraction without trailing zeros. A negative
// duration is written with a leading "-".
[[nodiscard]] std::string debug_duration(std::chrono::nanoseconds duration);

// ["a", "b\\c"]: each text debug-quoted, joined by ", ", in brackets; "[]" when empty.
[[nodiscard]] std::string debug_list(std::span<const std::string> items);

// {"Completed": 3, "Pending": 1}: keys debug-quoted in key order, "[key]: [value]" joined by ", "; "{}" when
// empty.
[[nodiscard]] std::string debug_map(const std::map<std::string, std::int64_t>& counts);

// Some("text") for texts, Some(42) for numbers and other values fmt can format, None when empty.
template <class T>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "Some(" + debug_quote(std::string_view(*value)) + ")";
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return "Some(" + debug_path(*value) + ")";
  } else {
    return fmt::format("Some({})", *value);
  }
}

}  // namespace tessora::support
