// Record decoding toolkit: turns a parsed json::Value into a record with the error texts and positions of a
// serde-style streaming reader, so every record of the core reads (and fails) the same way.
//
// Rules a RecordReader applies to a record:
//   object form: members in any order, unknown keys skipped whatever their value, a repeated known key fails
//     with "duplicate field `x`" (at the key), a missing required field with "missing field `x`" naming the
//     first missing one in serialised order (at the closing brace); optional fields (std::optional outputs)
//     read absent or `null` as absent.
//   array form (when allowed): the field values in serialised order; too few fail with
//     "invalid length N, expected struct Name with K elements" (at the closing bracket), too many with
//     "trailing characters" (at the first extra value), or, for values that did not come from text,
//     "invalid length N, expected fewer elements in array".
//   any other kind: "invalid type: <what>, expected struct Name".
// Errors are reported in document order, as a streaming reader meets them: the first failing member wins.
// One difference remains: the text is parsed whole before decoding, so a syntax error (or malformed text in
// a skipped member) is reported even when a decoding failure comes earlier in the text.
//
// Usage, for a record `ChunkInfo` (record code lives with the record, not here):
//
//   std::expected<ChunkInfo, json::Error> read_chunk(const json::Value& v, const json::Context& cx) {
//     static constexpr std::string_view kFields[] = {"index", "size", "offset", "md5", "status",
//                                                    "retry_count", "upload_url", "etag"};
//     json::RecordReader r(v, cx, "ChunkInfo", kFields);
//     ChunkInfo c;
//     r.field("index", c.index);        // std::uint64_t: required, whole, in range
//     r.field("size", c.size);
//     r.field("offset", c.offset);
//     r.field("md5", c.md5);            // std::optional<std::string>: absent or null = absent
//     r.field("status", c.status, read_chunk_status);  // custom decoder: (const Value&, const Context&)
//     r.field("retry_count", c.retry_count);           // std::uint32_t
//     r.field("upload_url", c.upload_url);
//     r.field("etag", c.etag);
//     return r.finish(std::move(c));
//   }
//   // From stored text: auto chunks = json::from_text<std::vector<ChunkInfo>>(text, json::each(read_chunk));
//   // Enums: json::read_enum(v, cx, kStatusNames) gives the index of the name ("Name" or {"Name":null}).
//
// This module knows no record of the core; it uses only support/json.
// Thread safety: plain functions over immutable values; a RecordReader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace tessora::json {

template <typename T>
using Result = std::expected<T, Error>;

// Where the value being decoded came from. Text: errors carry the line and column where a streaming reader
// would have stopped. Argument: an already parsed value (a command's argument object): errors carry no
// position, a too long positional record fails with "invalid length N, expected fewer elements in array",
// and an enum of the wrong kind fails with "invalid type: ..., expected string or map".
enum class Source { Text, Argument };

// Passed to every decoder, so nested decoders report in the same style.
struct Context {
  Source source = Source::Text;
};

// --- Error builders (for custom decoders) --------------------------------------------------------------

// How a value is named in an invalid-type text: "string \"abc\"", "integer `5`", "integer `-1`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
[[nodiscard]] std::string describe(const Value& v);

// Where a streaming reader stops when it rejects v: its last byte for scalars, the byte before the opening
// bracket for arrays and objects (a streaming reader rejects those before consuming them).
[[nodiscard]] Position stop_position(const Value& v);

// "invalid type: <describe(v)>, expected <expected>" at stop_position(v) (no position for arguments).
[[nodiscard]] Error invalid_type(const Value& v, std::string_view expected, const Context& cx);
// "invalid value: <describe(v)>, expected <expected>" at stop_position(v).
[[nodiscard]] Error invalid_value(const Value& v, std::string_view expected, const Context& cx);
// `message` as is, at stop_position(v): for a decoder's own failure after reading a value (for example a
// text that does not parse as a UUID).
[[nodiscard]] Error custom_error(const Value& v, std::string message, const Context& cx);

// --- Leaf readers ---------------------------------------------------------------------------------------
// Each accepts exactly the JSON kind named and fails with the texts above. Integer readers take whole
// numbers within the type's range only ("invalid value: integer `4294967296`, expected u32"; a fraction or an
// exponent form: "invalid type: floating point `1.5`, expected u32").

[[nodiscard]] Result<std::uint64_t> read_u64(const Value& v, const Context& cx);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& v, const Context& cx);
[[nodiscard]] Result<std::uint8_t> read_u8(const Value& v, const Context& cx);
[[nodiscard]] Result<std::int64_t> read_i64(const Value& v, const Context& cx);
[[nodiscard]] Result<std::int32_t> read_i32(const Value& v, const Context& cx);
// Any number (integers converted); expectation "f64".
[[nodiscard]] Result<double> read_f64(const Value& v, const Context& cx);
// Expectation "a boolean".
[[nodiscard]] Result<bool> read_bool(const Value& v, const Context& cx);
// Expectation "a string".
[[nodiscard]] Result<std::string> read_string(const Value& v, const Context& cx);
// An object whose values are all strings; a repeated key keeps its last value. Expectation "a map".
[[nodiscard]] Result<std::map<std::string, std::string>> read_string_map(const Value& v, const Context& cx);

// A unit enumeration: the name as a string or an object {"Name": null} with exactly one member. Names
// match byte for byte; another name fails with
// "unknown variant `x`, expected one of `A`, `B`, `C`" ("expected `A` or `B`" for two, "expected `A`" for
// one). Returns the index of the name in `names`.
[[nodiscard]] Result<std::size_t> read_enum(const Value& v, const Context& cx,
                                            std::span<const std::string_view> names);

// The unknown-variant text for `name` (used by readers of names outside JSON values, too).
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// --- Decoding by type -----------------------------------------------------------------------------------

// Decode<T>::read(v, cx) for the leaf types above, std::optional<T> (null = absent), std::vector<T> (an
// array, expectation "a sequence") and std::map<std::string, std::string>. Record code may specialise it
// for its own records, or pass decoder callbacks instead.
template <typename T>
struct Decode;

// A decoder callback for T: anything callable as Result<T>(const Value&, const Context&).
template <typename F, typename T>
concept DecoderFor = std::is_invocable_r_v < Result<T>,
        F,
const Value&, const Context& > ;

// Decodes an array with `element` applied to each item; the first failing item fails the list.
template <typename T, typename F>
[[nodiscard]] Result<std::vector<T>> read_vector(const Value& v, const Context& cx, F&& element);

// A decoder for std::vector<T> built from an element decoder: json::each(read_chunk).
template <typename F>
[[nodiscard]] auto each(F element);

// --- Records --------------------------------------------------------------------------------------------

struct RecordOptions {
  bool array_form = true;     // accept the positional array form
  std::string_view expected;  // invalid-type expectation; empty = "struct " + name
};

// Reads one record; see the rules at the top. Field getters may be called in any order; each takes the
// field's serialised name (REQUIRES: one of `fields`, which must outlive the reader). Failures are kept, not
// returned: finish() reports the one a streaming reader would have met first.
class RecordReader {
 public:
  RecordReader(const Value& v, const Context& cx, std::string_view name,
               std::span<const std::string_view> fields, RecordOptions options = {});
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads field `name` into out with Decode<T>. std::optional<T> outputs are optional fields; every other
  // output type is a required field. out is left unchanged when the field is absent or fails.
  template <typename T>
  RecordReader& field(std::string_view name, T& out);

  // Same with a decoder callback for the field's element type U: out may be U, std::optional<U> (optional
  // field, decoder called for non-null values) or std::vector<U> (decoder called for each item).
  template <typename T, typename F>
  RecordReader& field(std::string_view name, T& out, F&& decode);

  // The value of field `name` (nullptr when absent or when an earlier failure makes it moot): for decoders
  // that need to look at a member themselves. Absence is no failure here.
  [[nodiscard]] const Value* raw(std::string_view name);

  // Whether the record has failed so far (later getters do no work then).
  [[nodiscard]] bool failed() const { return error_.has_value(); }

  // The first failure, or nothing.
  [[nodiscard]] std::expected<void, Error> status() const;

  // `value` when nothing failed, else the first failure.
  template <typename T>
  [[nodiscard]] Result<T> finish(T&& value) const {
    if (error_) return std::unexpected(error_->error);
    return std::forward<T>(value);
  }

 private:
  // A pending failure and where a streaming reader meets it (smaller = earlier).
  struct Pending {
    std::size_t order;
    Error error;
  };
  // Looks up the field; returns the value to decode, or nullptr (absent or already failed earlier).
  // `order` receives the document-order key of that value.
  const Value* locate(std::string_view name, bool optional, std::size_t* order);
  void fail(std::size_t order, Error error);

  const Value& value_;
  Context cx_;
  std::string_view name_;
  std::span<const std::string_view> fields_;
  RecordOptions options_;
  bool is_array_ = false;
  bool kind_failed_ = false;                     // neither an object nor an accepted array
  std::vector<std::ptrdiff_t> member_of_field_;  // object form: first member index per field, -1 absent
  std::optional<Pending> error_;
};

// Parses `text` and decodes it with `decode` (source Text). Fails with the reader's or the decoder's error.
template <typename T, typename F>
[[nodiscard]] Result<T> from_text(std::string_view text, F&& decode);

// Same with Decode<T>.
template <typename T>
[[nodiscard]] Result<T> from_text(std::string_view text);

// --- Writing helpers ------------------------------------------------------------------------------------

// Writes v, or `null` when absent.
Writer& write_optional(Writer& w, const std::optional<std::string>& v);
Writer& write_optional(Writer& w, const std::optional<std::uint64_t>& v);
// Writes present values with `write(w, value)`, absent ones as `null`.
template <typename T, typename F>
Writer& write_optional(Writer& w, const std::optional<T>& v, F&& write);
// A text-to-text map as an object (keys in the map's order).
Writer& write_string_map(Writer& w, const std::map<std::string, std::string>& m);

// --- Template definitions -------------------------------------------------------------------------------

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

#define TESSORA_JSON_LEAF(T, fn)                                                   \
  template <>                                                                      \
  struct Decode<T> {                                                               \
    static Result<T> read(const Value& v, const Context& cx) { return fn(v, cx); } \
  };
TESSORA_JSON_LEAF(std::uint64_t, read_u64)
TESSORA_JSON_LEAF(std::uint32_t, read_u32)
TESSORA_JSON_LEAF(std::uint8_t, read_u8)
TESSORA_JSON_LEAF(std::int64_t, read_i64)
TESSORA_JSON_LEAF(std::int32_t, read_i32)
TESSORA_JSON_LEAF(double, read_f64)
TESSORA_JSON_LEAF(bool, read_bool)
TESSORA_JSON_LEAF(std::string, read_string)
#undef TESSORA_JSON_LEAF

template <>
struct Decode<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const Value& v, const Context& cx) {
    return read_string_map(v, cx);
  }
};

template <typename T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v, const Context& cx) {
    if (v.is_null()) return std::optional<T>();
    auto r = Decode<T>::read(v, cx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <typename T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v, const Context& cx) {
    return read_vector<T>(v, cx,
                          [](const Value& item, const Context& c) { return Decode<T>::read(item, c); });
  }
};

template <typename T, typename F>
Result<std::vector<T>> read_vector(const Value& v, const Context& cx, F&& element) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence", cx));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    Result<T> r = element(item, cx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <typename F>
auto each(F element) {
  using T = typename std::invoke_result_t<F&, const Value&, const Context&>::value_type;
  return [element = std::move(element)](const Value& v, const Context& cx) -> Result<std::vector<T>> {
    return read_vector<T>(v, cx, element);
  };
}

template <typename T>
RecordReader& RecordReader::field(std::string_view name, T& out) {
  return field(name, out, [](const Value& v, const Context& cx) { return Decode<T>::read(v, cx); });
}

template <typename T, typename F>
RecordReader& RecordReader::field(std::string_view name, T& out, F&& decode) {
  constexpr bool kOptional = detail::IsOptional<T>::value;
  std::size_t order = 0;
  const Value* v = locate(name, kOptional, &order);
  if (v == nullptr) return *this;
  if constexpr (kOptional) {
    if (v->is_null()) {
      out.reset();
      return *this;
    }
  }
  Result<T> r = [&]() -> Result<T> {
    if constexpr (DecoderFor<F, T>) {
      return decode(*v, cx_);
    } else if constexpr (kOptional) {
      auto e = decode(*v, cx_);
      if (!e) return std::unexpected(std::move(e.error()));
      return T(std::move(*e));
    } else {
      static_assert(detail::IsVector<T>::value,
                    "decoder matches neither the field type nor its element type");
      return read_vector<typename T::value_type>(*v, cx_, decode);
    }
  }();
  if (r) {
    out = std::move(*r);
  } else {
    fail(order, std::move(r.error()));
  }
  return *this;
}

template <typename T, typename F>
Result<T> from_text(std::string_view text, F&& decode) {
  std::optional<Error> trailing;
  auto v = parse(text, &trailing);
  if (!v) return std::unexpected(std::move(v.error()));
  Result<T> r = decode(*v, Context{Source::Text});
  if (r && trailing) return std::unexpected(std::move(*trailing));
  return r;
}

template <typename T>
Result<T> from_text(std::string_view text) {
  return from_text<T>(text, [](const Value& v, const Context& cx) { return Decode<T>::read(v, cx); });
}

template <typename T, typename F>
Writer& write_optional(Writer& w, const std::optional<T>& v, F&& write) {
  if (!v) return w.null();
  write(w, *v);
  return w;
}

}  // namespace tessora::json
