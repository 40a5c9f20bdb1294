// Strict JSON reader and compact writer shared by the whole core.
//
// The reader turns RFC 8259 text into a `Value` tree that remembers where each value, key and closing
// bracket ended, so record decoders (support/json_record.hpp) can report failures with the same message and
// position a streaming reader would: "<message> at line L column C". Objects keep their members in text
// order, repeated keys included; deciding what a repeated key means is the decoder's job.
// The writer produces compact text (no blanks), keys in the order the caller writes them.
//
// Thread safety: values are plain data; a Writer belongs to one thread at a time.
// This module knows nothing of the records that use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessora::json {

// Line counted from 1; column = bytes consumed on that line (the column of the last byte read).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure: the message and where the reader stopped. `at.line == 0` means no position (errors
// found while decoding an already parsed value that did not come from text, see json_record.hpp).
struct Error {
  std::string message;
  Position at;

  // "<message> at line L column C", or the message alone when there is no position.
  [[nodiscard]] std::string text() const;
};

// Nesting limit: a container that would be the kMaxDepth-th open one fails with "recursion limit exceeded"
// at its opening bracket (so at most kMaxDepth - 1 levels read, as serde-style readers do).
inline constexpr int kMaxDepth = 128;

// Value limit of one text: the value that would be the (kMaxValues + 1)-th fails with "value limit
// exceeded" at its first byte. With it the tree of any text stays within a few hundred MiB (a value takes
// 56 bytes, containers keep no growth room), however many small values the text packs.
inline constexpr std::size_t kMaxValues = 2'000'000;

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value;

struct Member {
  std::string key;
  Position key_end;  // closing quote of the key
  std::unique_ptr<Value> value;
};

// A number as written: integers keep their exact value, everything else is a double.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;  // Type::Unsigned
  std::int64_t i = 0;   // Type::Signed (negative integers only)
  double f = 0;         // Type::Float
};

class Value {
 public:
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool as_bool() const;                        // REQUIRES: kind() == Bool
  [[nodiscard]] const Number& as_number() const;             // REQUIRES: kind() == Number
  [[nodiscard]] const std::string& as_string() const;        // REQUIRES: kind() == String (UTF-8)
  [[nodiscard]] const std::vector<Value>& items() const;     // REQUIRES: kind() == Array
  [[nodiscard]] const std::vector<Member>& members() const;  // REQUIRES: kind() == Object
  // Last member with that key, or nullptr (also for non-objects).
  [[nodiscard]] const Value* find(std::string_view key) const;

  // Position of the value's last byte (closing quote or bracket, last digit, last letter).
  [[nodiscard]] Position end() const { return end_; }
  // Position of the value's first byte.
  [[nodiscard]] Position begin() const { return begin_; }

  // Compact text of this value (used to re-read a sub-value or keep it verbatim).
  [[nodiscard]] std::string dump() const;

  static Value make_null(Position begin, Position end);
  static Value make_bool(bool b, Position begin, Position end);
  static Value make_number(Number n, Position begin, Position end);
  static Value make_string(std::string s, Position begin, Position end);
  static Value make_array(std::vector<Value> items, Position begin, Position end);
  static Value make_object(std::vector<Member> members, Position begin, Position end);

 private:
  using Data =
      std::variant<std::monostate, bool, Number, std::string, std::vector<Value>, std::vector<Member>>;
  Data data_;
  Position begin_;
  Position end_;
};

// Parses one JSON text; anything after it but white space fails with "trailing characters".
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// Same, but data after the value does not fail the parse: *trailing receives the "trailing characters" error
// (or stays empty), so a decoder can report its own failure first, as a streaming reader would.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, std::optional<Error>* trailing);

// Compact writer. Calls must form one well-formed value; misuse is a programming error (asserted).
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& number(std::uint64_t v);
  Writer& number(std::int64_t v);
  Writer& number(std::uint32_t v) { return number(static_cast<std::uint64_t>(v)); }
  Writer& number(std::int32_t v) { return number(static_cast<std::int64_t>(v)); }
  // Shortest text that reads back to the same double, never with an exponent; NaN and infinities as null.
  Writer& number(double v);
  // REQUIRES: s is valid UTF-8 (escapes quotes, backslash and control characters).
  Writer& string(std::string_view s);
  // Inserts already-serialised JSON as the next value.
  Writer& raw(std::string_view json);

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }
  // Room for `bytes` of text in all, so that a long output is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Text of a JSON string literal for s (with quotes), as Writer::string writes it.
[[nodiscard]] std::string quote(std::string_view s);

// Shortest decimal text that reads back as v, never with an exponent, and without a fractional part when v
// is whole: 12.5 -> "12.5", 100.0 -> "100", 0.0 -> "0", -0.0 -> "-0", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001". Not finite: "NaN", "inf", "-inf". This is also the plain display form of a float.
[[nodiscard]] std::string shortest_decimal(double v);

// Shortest round-trip digits of a finite v: |v| = 0.<digits> x 10^point ("0" and point 1 for zero).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
[[nodiscard]] DecimalDigits shortest_digits(double v);

// The writer's form of a finite float: shortest_decimal(v) with ".0" appended when it has no '.'
// (100.0 -> "100.0"). REQUIRES: v is finite.
[[nodiscard]] std::string float_text(double v);

}  // namespace tessora::json
