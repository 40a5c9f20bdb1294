/*
 * Pins down how JSON text is turned into typed records and back, using a sample record whose small
 * readers call one another: the record reader uses the enum reader and the tag reader for its
 * nested parts. Errors are compared word for word, including the line and column, because wording
 * and position are part of the behaviour under test. The same readers run in two settings: on
 * text, where errors carry a position, and on argument values, where they carry none and some
 * texts differ. The closing test writes a record and reads it back.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessora::json {
namespace {

// A sample record shaped like the core's records: integers of two widths, optional texts, an enum and a
// nested list of sub-records.
enum class Colour { Red, Green, Blue };
// The order must match Colour, since positions are cast in both directions: "Blue" is at index 2
// and becomes Colour::Blue, and the writing test indexes this array by the enum value.
constexpr std::string_view kColours[] = {"Red", "Green", "Blue"};

struct Tag {
  std::string name;
  bool on = false;
};

struct Sample {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::optional<std::string> md5;
  Colour colour = Colour::Red;
  std::uint32_t retries = 0;
  std::optional<std::string> etag;
  std::vector<Tag> tags;
  std::map<std::string, std::string> meta;
};

Result<Colour> read_colour(const Value& v, const Context& cx) {
  // Yields the position of the name in kColours, or an error that is passed on unchanged.
  auto i = read_enum(v, cx, kColours);
  if (!i) return std::unexpected(i.error());
  return static_cast<Colour>(*i);
}

Result<Tag> read_tag(const Value& v, const Context& cx) {
  static constexpr std::string_view kFields[] = {"name", "on"};
  RecordReader r(v, cx, "Tag", kFields);
  Tag t;
  // The field calls are chained without checking in between; finish() returns either the filled
  // record or the error. A new field has to be added both to kFields and to this chain.
  r.field("name", t.name).field("on", t.on);
  return r.finish(std::move(t));
}

Result<Sample> read_sample(const Value& v, const Context& cx) {
  // This order is also the order of the array form, so moving a name changes what [7,8,null,...]
  // means. It decides, too, which missing field is reported: with index and colour both absent,
  // the error names index.
  static constexpr std::string_view kFields[] = {"index",   "size", "md5",  "colour",
                                                 "retries", "etag", "tags", "meta"};
  RecordReader r(v, cx, "Sample", kFields);
  Sample s;
  r.field("index", s.index).field("size", s.size).field("md5", s.md5);
  r.field("colour", s.colour, read_colour).field("retries", s.retries).field("etag", s.etag);
  r.field("tags", s.tags, read_tag).field("meta", s.meta);
  return r.finish(std::move(s));
}

std::string sample_error(std::string_view text) {
  // Success gives "read", so a case that was meant to fail but did not shows up as a mismatch.
  auto s = from_text<Sample>(text, read_sample);
  return s ? "read" : s.error().text();
}

Result<Sample> read_argument(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  // Source::Argument is what drops the position and selects the other wording; the reader itself
  // is the same one that from_text uses.
  return read_sample(*v, Context{Source::Argument});
}

constexpr std::string_view kFull =
    R"({"index":1,"size":2,"md5":"m","colour":"Blue","retries":3,"etag":null,"tags":[{"name":"a","on":true}],)"
    R"("meta":{"k":"v"}})";

TEST(JsonRecordTest, ReadsObjectInAnyOrderSkippingUnknownKeys) {
  // The numbers are the largest u64 and u32, so a detour through a signed or floating type would
  // show. The colour uses its object form, {"Green":null}, and the nested values under x and other
  // must be skipped whole. md5 and etag are absent and read as empty.
  auto s =
      from_text<Sample>(R"({"meta":{},"x":{"deep":[1,{"y":null}],"z":"w"},"tags":[],"retries":4294967295,)"
                        R"("colour":{"Green":null},"size":18446744073709551615,"index":0,"other":[[]]})",
                        read_sample);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->index, 0u);
  EXPECT_EQ(s->size, 18446744073709551615u);
  EXPECT_EQ(s->retries, 4294967295u);
  EXPECT_EQ(s->colour, Colour::Green);
  EXPECT_FALSE(s->md5.has_value());
  EXPECT_FALSE(s->etag.has_value());

  auto full = from_text<Sample>(kFull, read_sample);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->md5, "m");
  EXPECT_EQ(full->colour, Colour::Blue);
  ASSERT_EQ(full->tags.size(), 1u);
  EXPECT_EQ(full->tags[0].name, "a");
  EXPECT_TRUE(full->tags[0].on);
  EXPECT_EQ(full->meta.at("k"), "v");
}

TEST(JsonRecordTest, ReadsPositionalArrayFormWithNullForAbsentOptionals) {
  // Values are matched by position, so an absent md5 needs a null to keep the later ones in place.
  // The nested tag uses the array form as well.
  auto s = from_text<Sample>(R"([7,8,null,"Red",0,"e",[["t",false]],{"a":"1","a":"2"}])", read_sample);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->index, 7u);
  EXPECT_FALSE(s->md5.has_value());
  EXPECT_EQ(s->etag, "e");
  ASSERT_EQ(s->tags.size(), 1u);
  EXPECT_EQ(s->tags[0].name, "t");
  EXPECT_EQ(s->meta.at("a"), "2");  // a repeated map key keeps its last value
}

// Lines and columns count from 1, and the position is the last character consumed. In
// {"index":1,"index":2} the second key ends at column 18, where the duplicate is noticed. A wrong
// array or object is reported before its bracket is taken: in {"index": [1]} the bracket is at
// column 11 and the error says 10. The first failure in document order wins, and missing fields
// come last because they are known only at the closing brace.
TEST(JsonRecordTest, FailsWithTheTextAndPositionOfAStreamingReader) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"duplicate at the second key's closing quote", R"({"index":1,"index":2})",
       "duplicate field `index` at line 1 column 18"},
      {"first missing field in serialised order, at the closing brace",
       R"({"meta":{},"tags":[],"retries":1,"size":2})", "missing field `index` at line 1 column 42"},
      {"missing colour after the present ones", R"({"index":1,"size":2,"retries":1,"tags":[],"meta":{}})",
       "missing field `colour` at line 1 column 52"},
      {"u32 bound", R"({"retries":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"negative into unsigned", R"({"index":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"fraction into integer", R"({"index":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {"whole float into integer", R"({"index":2.0})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 12"},
      {"beyond u64", R"({"index":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {"null in a required field", R"({"index":null})",
       "invalid type: null, expected u64 at line 1 column 13"},
      {"string into integer", R"({"index":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 12"},
      {"array into integer stops before the bracket", R"({"index": [1]})",
       "invalid type: sequence, expected u64 at line 1 column 10"},
      {"object into text", R"({"md5":{}})", "invalid type: map, expected a string at line 1 column 7"},
      {"boolean into text", R"({"md5":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {"record as a string", R"("abc")",
       "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {"record as a number", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"record as null", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"short array at the closing bracket", "[1,2,null]",
       "invalid length 3, expected struct Sample with 8 elements at line 1 column 10"},
      {"empty array", "[]", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      {"long array at the first extra value", R"([1,2,null,"Red",0,null,[],{}, 9])",
       "trailing characters at line 1 column 31"},
      {"unknown enum name at its closing quote", R"({"colour":"red"})",
       "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 15"},
      {"enum object with a non-null value", R"({"colour":{"Red":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {"enum object with two members", R"({"colour":{"Red":null,"Blue":null}})",
       "expected value at line 1 column 21"},
      {"empty enum object", R"({"colour":{}})", "expected value at line 1 column 12"},
      {"enum object with an unknown name", R"({"colour":{"Pink":null}})",
       "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 17"},
      {"enum as a number", R"({"colour":2})", "expected value at line 1 column 11"},
      {"nested record in a list", R"({"tags":[{"name":"a","on":true},{"on":false}]})",
       "missing field `name` at line 1 column 44"},
      {"list of the wrong kind", R"({"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 8"},
      {"map with a non-text value", R"({"meta":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"first failure in document order wins over a later duplicate", R"({"size":"x","index":1,"index":2})",
       "invalid type: string \"x\", expected u64 at line 1 column 11"},
      {"duplicate wins over a later bad value", R"({"index":1,"index":2,"size":"x"})",
       "duplicate field `index` at line 1 column 18"},
      {"bad value wins over a missing field", R"({"meta":5})",
       "invalid type: integer `5`, expected a map at line 1 column 9"},
      {"array form stops at the first bad element", R"([1,"x",null,"Nope"])",
       "invalid type: string \"x\", expected u64 at line 1 column 6"},
      {"decoding error comes before trailing data", R"({"index":"x"} junk)",
       "invalid type: string \"x\", expected u64 at line 1 column 12"},
      {"syntax error", R"({"index":1,})", "trailing comma at line 1 column 12"},
      {"lines and columns", "{\n  \"index\": 1,\n  \"index\": 2\n}",
       "duplicate field `index` at line 3 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.expected) << c.what;
  // kFull is 119 characters long and the blank is the 120th, so the stray x is at column 121. The
  // record itself was read without error before that.
  EXPECT_EQ(sample_error(std::string(kFull) + " x"), "trailing characters at line 1 column 121");
}

// Some texts differ from those for text input: an array with one value too many is "invalid length
// 9" here and "trailing characters" there, and a number for an enum is "expected string or map"
// instead of "expected value".
TEST(JsonRecordTest, ArgumentValuesFailWithoutPositionAndWithValueStyleTexts) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"({"index":1})", "missing field `size`"},
      {R"({"index":1,"index":1})", "duplicate field `index`"},
      {R"([1,2,null,"Red",0,null,[],{},9])", "invalid length 9, expected fewer elements in array"},
      {R"([1,2])", "invalid length 2, expected struct Sample with 8 elements"},
      {R"({"colour":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"colour":{"Red":null,"Blue":null}})", "invalid value: map, expected map with a single key"},
      {R"({"colour":{}})", "invalid value: map, expected map with a single key"},
      {R"({"colour":{"Red":[]}})", "invalid type: sequence, expected unit"},
      {R"({"colour":"red"})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue`"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto s = read_argument(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.expected);
    EXPECT_EQ(s.error().at.line, 0u);
  }
}

TEST(JsonRecordTest, RecordsCanRefuseTheArrayFormAndNameTheirOwnExpectation) {
  static constexpr std::string_view kFields[] = {"type", "message"};
  auto read = [](const Value& v, const Context& cx) -> Result<std::string> {
    // The given expectation replaces the usual "struct Failure" in type errors. The missing-field
    // text below does not use it.
    RecordReader r(v, cx, "Failure", kFields,
                   RecordOptions{.array_form = false, .expected = "a Failure struct"});
    std::string type, message;
    r.field("type", type).field("message", message);
    return r.finish(type + ":" + message);
  };
  EXPECT_EQ(from_text<std::string>(R"({"message":"m","type":"t"})", read), "t:m");
  auto array = from_text<std::string>(R"(["t","m"])", read);
  ASSERT_FALSE(array.has_value());
  // Refused before the bracket is consumed, like any value of the wrong kind.
  EXPECT_EQ(array.error().text(), "invalid type: sequence, expected a Failure struct at line 1 column 0");
  // The position is the closing brace, the second character of {}, and type is named because it
  // comes before message in kFields.
  EXPECT_EQ(from_text<std::string>("{}", read).error().text(), "missing field `type` at line 1 column 2");
}

// Reads text with the integer reader of the named width; "" when it reads.
std::string integer_error(std::string_view width, std::string_view text) {
  // width must be one of the five names tested below; another name would run no reader and return
  // "", the same as a successful read.
  auto v = parse(text);
  if (!v) return v.error().text();
  Context cx;
  std::expected<void, Error> r;
  // Generic because the readers return results of different types; it keeps just the error. r
  // starts out as a success and stays so if the reader accepts the value.
  auto keep = [&](const auto& result) {
    if (!result) r = std::unexpected(result.error());
  };
  if (width == "u8") keep(read_u8(*v, cx));
  if (width == "u32") keep(read_u32(*v, cx));
  if (width == "u64") keep(read_u64(*v, cx));
  if (width == "i32") keep(read_i32(*v, cx));
  if (width == "i64") keep(read_i64(*v, cx));
  return r ? "" : r.error().text();
}

// What counts as an integer is settled by how the number is written, before its range is checked.
// 1e2 is a whole number but is taken as floating point, and so is -0. The smallest i64 is still an
// integer to the u64 reader, so it fails as an invalid value and not as an invalid type.
TEST(JsonRecordTest, IntegerReadersEnforceTheirWidth) {
  struct Case {
    std::string_view width;
    std::string_view text;
    std::string_view expected;  // empty: reads
  } cases[] = {
      {"i32", "2147483647", ""},
      {"i32", "-2147483648", ""},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u32", "4294967295", ""},
      {"u32", "1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"u32", "-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"u64", "18446744073709551615", ""},
      {"u64", "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integer_error(c.width, c.text), c.expected) << c.width << " " << c.text;
  // A double accepts integer literals of either sign; the opposite direction, 2.0 into an integer,
  // is refused above.
  EXPECT_EQ(from_text<double>("3"), 3.0);
  EXPECT_EQ(from_text<double>("-3"), -3.0);
  // message is the text without its position; text() would add the line and column.
  EXPECT_EQ(from_text<double>("\"3\"").error().message, "invalid type: string \"3\", expected f64");
}

// Floats switch to exponent form at both ends: 1e15 is written out but 1e16 is not, and 0.00001 is
// written out but 0.000001 becomes 1e-6. A whole float keeps its .0 so that it cannot be mistaken
// for an integer. In the string case the input holds JSON escapes that parse decodes first;
// describe() then escapes control characters in its own style and leaves the é as it is.
TEST(JsonRecordTest, DescribesUnexpectedValuesLikeTheReader) {
  struct Case {
    std::string_view text;
    std::string_view described;
  } cases[] = {
      {"1e21", "floating point `1e21`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e17", "floating point `1e17`"},
      {"123.456e20", "floating point `1.23456e22`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"-2.5e-8", "floating point `-2.5e-8`"},
      {"0.0", "floating point `0.0`"},
      {R"("a\"b\\c\n\t\r\u0000\u0001\u007f é")", R"(string "a\"b\\c\n\t\r\0\u{1}\u{7f} é")"},
      {"[]", "sequence"},
      {"{}", "map"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(describe(*v), c.described);
  }
}

// One name stands alone, two are joined with "or", and the three of Colour above give "one of"
// with commas. An empty list needs its own sentence, since there is nothing to expect.
TEST(JsonRecordTest, EnumNamesListedByCount) {
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"Aliyun", "AwsS3"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("aws", two), "unknown variant `aws`, expected `Aliyun` or `AwsS3`");
  EXPECT_EQ(unknown_variant("x", std::span<const std::string_view>()),
            "unknown variant `x`, there are no variants");
}

TEST(JsonRecordTest, WrittenRecordReadsBack) {
  Sample s;
  s.index = 4;
  s.size = 5;
  s.md5 = "d41d8cd98f00b204e9800998ecf8427e";
  s.colour = Colour::Green;
  s.retries = 2;
  // The quote in the tag name has to be escaped on writing and restored on reading.
  s.tags = {{"x\"y", true}};
  // Inserted as b, a but written as a, b, because std::map keeps its keys sorted; that makes the
  // expected text stable.
  s.meta = {{"b", "2"}, {"a", "1"}};
  Writer w;
  w.begin_object().key("index").number(s.index).key("size").number(s.size).key("md5");
  // write_optional returns the writer, so the chain carries on after it. Commas are not written by
  // the caller.
  write_optional(w, s.md5).key("colour").string(kColours[static_cast<int>(s.colour)]);
  w.key("retries").number(s.retries).key("etag");
  // etag was left unset, so its key is written with null and not left out, which keeps the record
  // at eight members.
  write_optional(w, s.etag).key("tags").begin_array();
  for (const Tag& t : s.tags)
    w.begin_object().key("name").string(t.name).key("on").boolean(t.on).end_object();
  w.end_array().key("meta");
  write_string_map(w, s.meta).end_object();
  EXPECT_EQ(w.str(),
            R"({"index":4,"size":5,"md5":"d41d8cd98f00b204e9800998ecf8427e","colour":"Green","retries":2,)"
            R"("etag":null,"tags":[{"name":"x\"y","on":true}],"meta":{"a":"1","b":"2"}})");
  // Reading the output with the same reader that the other tests use shows that the two directions
  // agree on field names and enum names.
  auto back = from_text<Sample>(w.str(), read_sample);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->md5, s.md5);
  EXPECT_EQ(back->colour, s.colour);
  EXPECT_EQ(back->tags[0].name, "x\"y");
  EXPECT_EQ(back->meta, s.meta);

  Writer eta;
  eta.begin_array();
  write_optional(eta, std::optional<std::uint64_t>(9));
  write_optional(eta, std::optional<std::uint64_t>());
  // A third argument supplies the function that writes the value when there is one; the calls
  // above do without it.
  write_optional(eta, std::optional<double>(0.5), [](Writer& out, double d) { out.number(d); });
  eta.end_array();
  EXPECT_EQ(eta.str(), "[9,null,0.5]");
}

}  // namespace
}  // namespace tessora::json
