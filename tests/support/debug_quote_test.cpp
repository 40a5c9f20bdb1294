/*
 * Pins down the exact text that the debug formatters produce for strings, paths, optionals,
 * durations, lists and maps. The expected values are mostly raw string literals, so their
 * backslashes are literal output characters. The container formatters quote their texts by the
 * same rules as a single string.
 */
#include "support/debug_quote.hpp"

#include <gtest/gtest.h>

namespace tessora::support {
namespace {

using namespace std::chrono_literals;

TEST(DebugQuoteTest, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuoteTest, PathsShowTheirBytesQuoted) {
  EXPECT_EQ(debug_path("/home/me/.local/share/app/tasks.db"), R"("/home/me/.local/share/app/tasks.db")");
  EXPECT_EQ(debug_path(R"(C:\data\tasks.db)"), R"("C:\\data\\tasks.db")");
}

TEST(DebugQuoteTest, OptionalsShowSomeOrNone) {
  EXPECT_EQ(debug_optional(std::optional<int>(0)), "Some(0)");
  EXPECT_EQ(debug_optional(std::optional<int>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("\"etag\"")), R"(Some("\"etag\""))");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::filesystem::path>("/tmp/a")), R"(Some("/tmp/a"))");
}

TEST(DebugQuoteTest, DurationsUseTheLargestFittingUnit) {
  // Fractions lose trailing zeros but keep full precision: 1500 ms is 1.5s, and one extra
  // nanosecond needs nine decimals.
  struct Case {
    std::chrono::nanoseconds value;
    std::string text;
  } cases[] = {
      {1s, "1s"},       {2s, "2s"},
      {1500ms, "1.5s"}, {30s + 1ns, "30.000000001s"},
      {250ms, "250ms"}, {1ms + 1ns, "1.000001ms"},
      {10us, "10µs"},   {1500ns, "1.5µs"},
      {7ns, "7ns"},     {0ns, "0ns"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.value), c.text);
}

TEST(DebugQuoteTest, ListsAndMapsQuoteEachText) {
  const std::vector<std::string> args = {"/opt/app/bin", R"(tessora://auth?code="x")", R"(C:\a)"};
  EXPECT_EQ(debug_list(args), R"(["/opt/app/bin", "tessora://auth?code=\"x\"", "C:\\a"])");
  EXPECT_EQ(debug_list({}), "[]");
  // The entries come out sorted by key, whatever order they were given in.
  EXPECT_EQ(debug_map({{"Pending", 1}, {"Completed", 3}}), R"({"Completed": 3, "Pending": 1})");
  EXPECT_EQ(debug_map({}), "{}");
}

}  // namespace
}  // namespace tessora::support
