/*
 * Converts between nanosecond instants and text. Writing goes through to_civil, which splits an
 * instant into the calendar fields that both the RFC 3339 and the HTTP forms print. Reading goes
 * through parse, which drives a Reader from left to right in a fixed field order and tests the
 * recorded failure before it checks ranges and computes the instant. A malformed character is
 * therefore reported ahead of a field out of range, even when that field stands earlier in the
 * text.
 */
#include "support/time.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tessora::support {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0 ..< 1e9
};

// Each step rounds down, not toward zero, so instants before 1970 keep a non-negative time of day:
// -1 ns becomes 1969-12-31 23:59:59 with nanos 999999999.
Civil to_civil(UtcTime time) {
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const auto in_day = time - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count()),
               (in_day - secs).count()};
}

// Picks the shortest of three widths that loses nothing: 500000000 gives ".500", 1500000 gives
// ".001500" and 1 gives ".000000001".
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// `offset` is only appended. The fields are UTC whatever it says, so it must be a spelling of the
// zero offset.
std::string format_rfc3339(UtcTime time, std::string_view offset) {
  const Civil c = to_civil(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(c.nanos), offset);
}

// These outlive every Reader, which lets parse return a view of one of them. None may be empty,
// since an empty error means no failure.
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// A cursor over the text that keeps the first failure; once failed, every read is a no-op returning 0.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] std::string_view error() const { return error_; }
  // The first failure stays, so a check on the zeros returned after it cannot hide the real cause.
  void fail(std::string_view message) {
    if (!failed()) error_ = message;
  }

  // The next character, or '\0' (after recording the failure) at the end.
  char next() {
    if (failed()) return '\0';
    if (pos_ >= text_.size()) {
      fail(kPrematureEnd);
      return '\0';
    }
    return text_[pos_++];
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] bool peek_is(char c) const { return !failed() && pos_ < text_.size() && text_[pos_] == c; }

  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count && !failed(); ++i) {
      const char c = next();
      if (!failed() && !is_digit(c)) fail(kInvalid);
      value = value * 10 + (c - '0');
    }
    return failed() ? 0 : value;
  }

  void literal(char expected) {
    const char c = next();
    if (!failed() && c != expected) fail(kInvalid);
  }

  // Consumes the rest when it equals `word` without regard to case.
  bool rest_equals_ignoring_case(std::string_view word) {
    // Only the text is lowered, so `word` must be in small letters. A match needs just the
    // beginning of the rest: "UTCx" is consumed up to the x, which parse then reports as trailing
    // input.
    if (failed() || text_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (lower(text_[pos_ + i]) != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

  // Reads 1 or more digits as a fraction of a second in nanoseconds; digits past the ninth are dropped.
  std::int64_t fraction_nanos() {
    std::int64_t nanos = 0;
    int count = 0;
    while (!failed() && pos_ < text_.size() && is_digit(text_[pos_])) {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) fail(at_end() ? kPrematureEnd : kInvalid);
    // Scales to nine digits: ".5" is read as 5 with count 1, and eight steps make it 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    return failed() ? 0 : nanos;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string_view error_;
};

std::expected<UtcTime, std::string_view> parse(std::string_view text) {
  Reader in(text);
  const int year = in.digits(4);
  in.literal('-');
  const int month = in.digits(2);
  in.literal('-');
  const int day = in.digits(2);
  const char separator = in.next();
  if (!in.failed() && separator != 'T' && separator != 't' && separator != ' ') in.fail(kInvalid);
  const int hour = in.digits(2);
  in.literal(':');
  const int minute = in.digits(2);
  in.literal(':');
  const int second = in.digits(2);
  std::int64_t nanos = 0;
  if (in.peek_is('.')) {
    in.next();
    nanos = in.fraction_nanos();
  }

  int offset_minutes = 0;
  bool offset_in_range = true;
  // A failed match consumes nothing, so next() still sees the first character of the offset.
  if (!in.rest_equals_ignoring_case("utc")) {
    const char c = in.next();
    if (c == '+' || c == '-') {
      const int hours = in.digits(2);
      in.literal(':');
      const int minutes = in.digits(2);
      offset_in_range = hours <= 23 && minutes <= 59;
      // "+02:00" gives 120 and "-05:30" gives -330. The offset says how far local time is ahead of
      // UTC, so it is subtracted below: 03:04:05+02:00 is 01:04:05Z.
      offset_minutes = (c == '-' ? -1 : 1) * (hours * 60 + minutes);
    } else if (c != 'Z' && c != 'z') {
      in.fail(kInvalid);
    }
  }
  if (in.failed()) return std::unexpected(in.error());
  if (!in.at_end()) return std::unexpected(kTrailing);

  const year_month_day ymd{std::chrono::year{year}, std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  // ok() knows month lengths and leap years, so February 30 fails here. Second 60 is refused too,
  // so a leap second cannot be read.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || !offset_in_range) {
    return std::unexpected(kOutOfRange);
  }
  // Whole seconds first, so that an instant outside the nanosecond span is refused instead of overflowing.
  const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86'400LL + hour * 3'600LL +
                            minute * 60LL + second - offset_minutes * 60LL;
  // This is 9223372036. The upper bound itself is refused, because up to 999999999 ns are still
  // added to it; the lower bound is allowed, since the fraction moves it toward zero.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000LL;
  if (secs >= kMaxSeconds || secs < -kMaxSeconds) return std::unexpected(kOutOfRange);
  return UtcTime{nanoseconds{secs * 1'000'000'000LL + nanos}};
}

}  // namespace

UtcTime now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

UtcTime from_unix_nanos(std::int64_t nanos) {
  return UtcTime{nanoseconds{nanos}};
}

std::int64_t to_unix_nanos(UtcTime time) {
  return time.time_since_epoch().count();
}

std::string format_rfc3339_z(UtcTime time) {
  return format_rfc3339(time, "Z");
}

std::string format_rfc3339_offset(UtcTime time) {
  return format_rfc3339(time, "+00:00");
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  auto result = parse(text);
  if (!result) return std::unexpected(std::string(result.error()));
  return *result;
}

std::string format_http_date(UtcTime time) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = to_civil(time);
  // c_encoding counts from Sunday as 0, hence the order of kDays: 2024-01-02 gives 2, "Tue".
  // Months count from 1, hence the - 1 below.
  const weekday wd{floor<days>(time)};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

}  // namespace tessora::support
