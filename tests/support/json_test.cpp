/*
 * Feeds small texts to the JSON reader and small call chains to the writer, then compares the
 * outcome with exact strings, positions and bits. Most tests are tables of cases walked by one
 * loop, so a new case is usually one more row. Reader failures are compared by their full text,
 * including line and column, which makes the stop position part of the contract. The later tests
 * join both halves: what dump or float_text writes is parsed again and must give the same text or
 * the same double.
 */
#include "support/json.hpp"
#include "support/json_limit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tessora::json {
namespace {

// Folds both outcomes into one string, so a text that parses when it should fail shows up in the
// mismatch as "parsed: " plus its dump.
std::string error_text(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed: " + v->dump();
  return v.error().text();
}

TEST(JsonReaderTest, ReportsSyntaxErrorsWithStopPosition) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text;
}

// The limit is exclusive: kMaxDepth - 1 open containers parse, and the opening bracket number
// kMaxDepth fails. The expected column 128 is that bracket, since each one takes a single byte.
TEST(JsonReaderTest, RejectsNestingAtTheDepthLimit) {
  std::string ok(kMaxDepth - 1, '[');
  ok += std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(parse(ok).has_value());

  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 128");

  // Objects count towards the same depth as arrays. Each level is the five bytes {"a": so the
  // 128th brace stands at 127 * 5 + 1 = 636. The text needs no closing braces because the error
  // comes before the reader would miss them.
  std::string objects;
  for (int k = 0; k < kMaxDepth; ++k) objects += "{\"a\":";
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");

  // Far past the limit: fails at the limit without reading (or recursing) further.
  EXPECT_EQ(error_text(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, RejectsTextsWithMoreValuesThanTheLimit) {
  // Containers count as values; keys do not. The failing value is named at its first byte.
  constexpr std::size_t kLimit = 1000;
  // Joins n copies of item with commas between open and close; the expected columns below depend
  // on there being no blanks.
  auto repeat = [](std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
    std::string text(open);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) text += ",";
      text += item;
    }
    return text + std::string(close);
  };
  // An object of kLimit members with distinct keys. With the object itself that makes 1001 values,
  // one too many; if keys were counted as well, the failure would come about halfway.
  std::string members = "{";
  for (std::size_t k = 0; k < kLimit; ++k) members += (k == 0 ? "\"" : ",\"") + std::to_string(k) + "\":0";
  members += "}";
  // The fields are owning strings because these texts are built at run time; views would dangle
  // once the temporaries from repeat are gone.
  struct Case {
    std::string name, text, want;
  };
  // The outer array uses up one value, so kLimit - 1 items just fit and the item number kLimit
  // fails. Numbers: item k is at column 2k, hence 2000. Objects: item k starts at 3k - 1, hence
  // 2999. Nested arrays: each item holds two values, so the inner array of item 500 is value 1001;
  // that item starts at 5 * 499 + 2 = 2497 and its inner bracket is at 2498.
  const std::vector<Case> cases = {
      {"numbers at the limit", repeat("[", "1", kLimit - 1, "]"), "parsed"},
      {"numbers over it", repeat("[", "1", kLimit, "]"), "value limit exceeded at line 1 column 2000"},
      {"objects over it", repeat("[", "{}", kLimit, "]"), "value limit exceeded at line 1 column 2999"},
      {"nested arrays over it", repeat("[", "[[]]", kLimit / 2, "]"),
       "value limit exceeded at line 1 column 2498"},
      {"members over it", members, "value limit exceeded at line 1 column "},
      {"strings at the limit", repeat("[", "\"s\"", kLimit - 1, "]"), "parsed"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_with_limit(c.text, kLimit);
    const std::string text = parsed ? std::string("parsed") : parsed.error().text();
    // A prefix match, because the members row leaves its column open; the other failing rows spell
    // theirs out.
    EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
  }
  // The limit of every other parse.
  const auto over = parse(repeat("[", "0", kMaxValues, "]"));
  // The ASSERT guards the next line: error() may only be read when there is no value. The column
  // follows the same 2k rule as the one-digit numbers above.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "value limit exceeded at line 1 column " + std::to_string(2 * kMaxValues));
}

// String bytes are judged as UTF-8 only once the closing quote is reached, so the column is that
// of the quote and not of the bad byte. Columns count bytes here too: four bad bytes after the
// opening quote put the closing one at column 6. Outside a string a stray byte is an ordinary
// syntax error, and a string that never closes reports the end of the text instead.
TEST(JsonReaderTest, RejectsMalformedUtf8InsideStringsAtTheClosingQuote) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},              // truncated sequence
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // past U+10FFFF
      {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5"},         // in a key
      {"\xff", "expected value at line 1 column 1"},
      {"[1]\xff", "trailing characters at line 1 column 4"},
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.expected);

  auto v = parse("\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \xf0\x9f\x98\x80 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "caf\xc3\xa9 \xc3\xa9 \xf0\x9f\x98\x80 \xf0\x9f\x98\x80 \" \\ / \b\f\n\r\t");
}

// The spelling picks the type. Digits alone give Unsigned up to 2^64 - 1, and with a minus Signed
// down to -2^63; one step past either end becomes Float. A point or an exponent gives Float even
// for whole values such as 1.0 or 2e3. Too small a magnitude rounds to zero and is accepted,
// unlike too large a one. The fields that the type does not use must stay zero.
TEST(JsonReaderTest, KeepsIntegersExactAndReadsOtherNumbersAsDoubles) {
  struct Case {
    std::string_view text;
    Number::Type type;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } cases[] = {
      {"0", Number::Type::Unsigned, 0, 0, 0},
      {"18446744073709551615", Number::Type::Unsigned, std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {"-1", Number::Type::Signed, 0, -1, 0},
      {"-9223372036854775808", Number::Type::Signed, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"18446744073709551616", Number::Type::Float, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", Number::Type::Float, 0, 0, -9223372036854775809.0},
      {"1.5", Number::Type::Float, 0, 0, 1.5},
      {"1.0", Number::Type::Float, 0, 0, 1.0},
      {"2e3", Number::Type::Float, 0, 0, 2000.0},
      {"-2.5E-3", Number::Type::Float, 0, 0, -0.0025},
      {"0.1", Number::Type::Float, 0, 0, 0.1},
      {"1e-400", Number::Type::Float, 0, 0, 0.0},
      {"1e-99999999999", Number::Type::Float, 0, 0, 0.0},
      {"0e99999999999", Number::Type::Float, 0, 0, 0.0},
      {"1.7976931348623157e308", Number::Type::Float, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", Number::Type::Float, 0, 0, 4.9e-324},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // parsed value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    ASSERT_EQ(v->kind(), Kind::Number);
    const Number& n = v->as_number();
    EXPECT_EQ(n.type, c.type) << c.text;
    EXPECT_EQ(n.u, c.u) << c.text;
    EXPECT_EQ(n.i, c.i) << c.text;
    EXPECT_EQ(n.f, c.f) << c.text;
  }
  // No integer type can hold a negative zero, so "-0" becomes a Float. It needs its own check of
  // the sign bit because -0.0 == 0.0 would pass either way.
  auto negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_EQ(negative_zero->as_number().type, Number::Type::Float);
  EXPECT_TRUE(std::signbit(negative_zero->as_number().f));
}

// Both ends are inclusive: begin is the first byte and end the last one, so 23 runs from column 11
// to 12 and a string ends at its closing quote. key_end is likewise the closing quote of the key,
// not the colon.
TEST(JsonReaderTest, RecordsWhereValuesAndKeysBeginAndEnd) {
  auto v = parse("{\"a\": [1, 23],\n \"bc\" : \"x\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->begin(), (Position{1, 1}));
  EXPECT_EQ(v->end(), (Position{2, 12}));
  const auto& members = v->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_end, (Position{1, 4}));
  EXPECT_EQ(members[0].value->begin(), (Position{1, 7}));
  EXPECT_EQ(members[0].value->end(), (Position{1, 13}));
  EXPECT_EQ(members[0].value->items()[1].begin(), (Position{1, 11}));
  EXPECT_EQ(members[0].value->items()[1].end(), (Position{1, 12}));
  EXPECT_EQ(members[1].key_end, (Position{2, 5}));
  EXPECT_EQ(members[1].value->end(), (Position{2, 11}));
}

// A repeated key is not an error: members and dump keep both entries, find returns the last one,
// and a missing key gives a null pointer.
TEST(JsonReaderTest, KeepsRepeatedKeysInTextOrder) {
  auto v = parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->find("a")->as_number().u, 3u);
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(v->dump(), "{\"a\":1,\"b\":2,\"a\":3}");
}

// The dump keeps integers and floats apart: 100 stays 100 while 1e2 becomes 100.0, so a second
// parse finds the same types. Exponents are written out in full. Control characters below 0x20 are
// escaped, while 0x7f and the slash go out as they are.
TEST(JsonReaderTest, DumpIsCompactAndReadsBackToTheSameDump) {
  struct Case {
    std::string_view text;
    std::string_view dump;
  } cases[] = {
      {" { \"a\" : [ 1 , -2 , true , false , null ] } ", "{\"a\":[1,-2,true,false,null]}"},
      {"[1.0, 100, 1e2, 37.5, -0.0, 1E21, 1e-7]",
       "[1.0,100,100.0,37.5,-0.0,1000000000000000000000.0,0.0000001]"},
      {"\"\\u0001\\u001f\\u007f/\\/\"", "\"\\u0001\\u001f\x7f//\""},
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->dump(), c.dump);
    // Parsing the dump and dumping again must change nothing, which shows the output is a stable
    // form and not merely valid JSON.
    auto again = parse(v->dump());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dump(), c.dump);
  }
}

TEST(JsonWriterTest, WritesKeysInCallOrderWithoutBlanks) {
  Writer w;
  // The writer places commas and colons itself from the order of calls. The explicit integer types
  // select the number overloads at the ends of their ranges, and raw inserts finished JSON
  // unchanged as one array element. In the last string a backslash followed by n and a real line
  // feed must stay distinct: the first becomes \\n, the second \n.
  w.begin_object()
      .key("z")
      .number(std::uint64_t{18446744073709551615u})
      .key("a")
      .number(std::int64_t{std::numeric_limits<std::int64_t>::min()})
      .key("list")
      .begin_array()
      .number(std::uint32_t{4294967295u})
      .number(std::int32_t{-7})
      .null()
      .boolean(true)
      .begin_object()
      .end_object()
      .raw("{\"kept\":[1]}")
      .end_array()
      .key("s")
      .string("q\"b\\n\n\t\x01\x1f\x7f\xc3\xa9/")
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"z\":18446744073709551615,\"a\":-9223372036854775808,\"list\":[4294967295,-7,null,true,{},"
            "{\"kept\":[1]}],\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f\xc3\xa9/\"}");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
}

// The writer appends .0 to whole doubles so that they read back as Float; shortest_decimal leaves
// it off. Both use the fewest digits that identify the double and fill up with zeros, so 2^64 is
// written as 18446744073709552000. JSON has no form for NaN or infinity, hence null from the
// writer only.
TEST(JsonWriterTest, WritesFloatsAsShortestTextWithoutExponentAndNonFiniteAsNull) {
  struct Case {
    double value;
    std::string_view written;
    std::string_view plain;
  } cases[] = {
      {100.0, "100.0", "100"},
      {37.5, "37.5", "37.5"},
      {12.5, "12.5", "12.5"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {1e21, "1000000000000000000000.0", "1000000000000000000000"},
      {1e-7, "0.0000001", "0.0000001"},
      {123456.789, "123456.789", "123456.789"},
      {18446744073709551616.0, "18446744073709552000.0", "18446744073709552000"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "NaN"},
      {std::numeric_limits<double>::infinity(), "null", "inf"},
      {-std::numeric_limits<double>::infinity(), "null", "-inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.value);
    EXPECT_EQ(w.str(), c.written);
    EXPECT_EQ(shortest_decimal(c.value), c.plain);
  }
}

TEST(JsonWriterTest, FloatTextReadsBackBitForBit) {
  // A fixed spread of doubles over the whole range, including subnormals and the extremes.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int k = 0; k < 20000; ++k) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d = std::bit_cast<double>(state);
    // Bit patterns for NaN and infinity are skipped, since they have no JSON number to read back.
    if (!std::isfinite(d)) continue;
    std::string text = float_text(d);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->as_number().type, Number::Type::Float) << text;
    // Compares bits rather than values, so a lost sign of zero would also count as a difference.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->as_number().f), std::bit_cast<std::uint64_t>(d)) << text;
  }
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(), -std::numeric_limits<double>::max()}) {
    auto v = parse(float_text(d));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_number().f, d);
  }
}

}  // namespace
}  // namespace tessora::json
