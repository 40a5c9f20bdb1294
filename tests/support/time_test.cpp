#include "support/time.hpp"

#include <gtest/gtest.h>

namespace tessora::support {
namespace {

using namespace std::chrono;

const UtcTime kBase = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;

TEST(TimeTest, WritesTheFewestFractionDigitsThatRepresentTheInstant) {
  struct Case {
    nanoseconds past;
    std::string z_form;
  } cases[] = {
      {0ns, "2024-01-02T03:04:05Z"},
      {500ms, "2024-01-02T03:04:05.500Z"},
      {1ms, "2024-01-02T03:04:05.001Z"},
      {1us, "2024-01-02T03:04:05.000001Z"},
      {123'456us, "2024-01-02T03:04:05.123456Z"},
      {1ns, "2024-01-02T03:04:05.000000001Z"},
      {999'999'999ns, "2024-01-02T03:04:05.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z_form);
    EXPECT_EQ(format_rfc3339_z(kBase + c.past), c.z_form);
    std::string offset_form = c.z_form.substr(0, c.z_form.size() - 1) + "+00:00";
    EXPECT_EQ(format_rfc3339_offset(kBase + c.past), offset_form);
  }
}

TEST(TimeTest, WritesDatesAcrossTheRange) {
  EXPECT_EQ(format_rfc3339_z(from_unix_nanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z(from_unix_nanos(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339_z(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59Z");
  EXPECT_EQ(to_unix_nanos(from_unix_nanos(1'704'164'645'000'000'001)), 1'704'164'645'000'000'001);
}

TEST(TimeTest, ReadsAnyOffsetAndLenientSeparatorsAsUtc) {
  struct Case {
    std::string text;
    UtcTime expected;
  } cases[] = {
      {"2024-01-02T03:04:05Z", kBase},
      {"2024-01-02T11:04:05+08:00", kBase},
      {"2024-01-01T22:34:05-04:30", kBase},
      {"2024-01-02T03:04:05+00:00", kBase},
      {"2024-01-02T03:04:05-00:00", kBase},
      {"2024-01-02t03:04:05z", kBase},
      {"2024-01-02 03:04:05Z", kBase},
      {"2024-01-02T03:04:05UTC", kBase},
      {"2024-01-02T03:04:05uTc", kBase},
      {"2024-01-02T03:04:05.5Z", kBase + 500ms},
      {"2024-01-02T03:04:05.000000001Z", kBase + 1ns},
      {"2024-01-02T03:04:05.0000000019Z", kBase + 1ns},
      {"2024-01-02T03:04:05.123+08:00", kBase - 8h + 123ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(TimeTest, ReadingAnOffsetTimeWritesItBackWithZ) {
  auto parsed = parse_rfc3339("2024-01-02T11:04:05+08:00");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(format_rfc3339_z(*parsed), "2024-01-02T03:04:05Z");
}

TEST(TimeTest, WrittenTextReadsBackToTheSameInstant) {
  for (nanoseconds past :
       {nanoseconds{0}, nanoseconds{1}, nanoseconds{1us}, nanoseconds{1ms}, nanoseconds{999ms}}) {
    const UtcTime t = kBase + past;
    EXPECT_EQ(parse_rfc3339(format_rfc3339_z(t)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(t)), t);
  }
}

TEST(TimeTest, RejectsMalformedTextWithTheParserMessage) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-01-02", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02T03:04:05.", "premature end of input"},
      {"2024-01-02T03:04:05+08", "premature end of input"},
      {"2024-01-02T03:04", "premature end of input"},
      {"2024/01/02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024-1-02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05+0800", "input contains invalid characters"},
      {"2024-01-02T03:04:05 Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05GMT", "input contains invalid characters"},
      {"not a time", "input contains invalid characters"},
      {"2024-01-02T03:04:05Zjunk", "trailing input"},
      {"2024-01-02T03:04:05UTC ", "trailing input"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-00T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:60:05Z", "input is out of range"},
      {"2024-01-02T03:04:60Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"1000-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(TimeTest, HttpDateUsesEnglishNamesAndDropsSubSeconds) {
  EXPECT_EQ(format_http_date(kBase + 999ms), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(format_http_date(from_unix_nanos(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(sys_days{2023y / 12 / 31} + 23h + 59min + 59s), "Sun, 31 Dec 2023 23:59:59 GMT");
}

TEST(TimeTest, NowIsTheSystemClock) {
  const auto before = system_clock::now();
  const UtcTime now = now_utc();
  const auto after = system_clock::now();
  EXPECT_GE(now, time_point_cast<nanoseconds>(before));
  EXPECT_LE(now, time_point_cast<nanoseconds>(after));
}

}  // namespace
}  // namespace tessora::support
