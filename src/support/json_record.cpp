/*
 * Turns parsed JSON values into numbers, strings, maps, enum indexes and records, and gives each
 * failure the wording and position of a streaming reader. The leaf readers check the kind, then
 * the range, and return either the value or an error from the builders here, which drop the
 * position when the value did not come from text. A RecordReader indexes the members once in its
 * constructor; each getter then goes through locate(), which finds the value and its rank in
 * document order. Failures meet in fail(), which keeps the one with the lowest rank, so the order
 * in which a decoder calls its getters does not change the reported error.
 */
#include "support/json_record.hpp"

#include <cassert>
#include <charconv>
#include <limits>

namespace tessora::json {

namespace {

bool from_text(const Context& cx) {
  return cx.source == Source::Text;
}

Position at(const Context& cx, Position p) {
  return from_text(cx) ? p : Position{0, 0};
}

// Float text of an invalid-type message: shortest round-trip digits, decimal between 1e-5 and 1e16, else
// exponent form ("1e21", "1.8446744073709552e19"), always with a point or an exponent.
std::string float_message_text(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  // The digits carry no point, and kk says where it goes. 1.5 gives "15" with kk 1 and so "1.5";
  // 0.00001 gives "1" with kk -4, so four zeros follow "0."; 1e21 gives "1" with kk 22, which is
  // past 16 and becomes "1e21".
  const auto [negative, digits, kk] = shortest_digits(v);  // kk: digits before the decimal point
  std::string out = negative ? "-" : "";
  // Zero leaves early, so its kk is never used; the sign is kept and negative zero reads "-0.0".
  if (digits == "0") return out + "0.0";
  auto n = static_cast<int>(digits.size());
  int zeros = kk - n;  // exponent of the last digit
  if (zeros >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(zeros), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Debug form of a text: double quotes, escapes for quotes, backslashes and characters that do not print.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [](std::string& out, std::uint32_t cp) {
    out += "\\u{";
    std::string digits;
    // The lowest hex digit comes out first, so each one goes in at the front: 0x1b yields "b",
    // then "1b". Testing at the end of the loop makes a code point of 0 still give one digit.
    do {
      digits.insert(digits.begin(), kHex[cp & 0xF]);
      cp >>= 4;
    } while (cp != 0);
    out += digits;
    out.push_back('}');
  };
  std::string out = "\"";
  std::size_t k = 0;
  while (k < s.size()) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      switch (c) {
        case '\0':
          out += "\\0";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++k;
      continue;
    }
    // Values come from the reader, so the text is valid UTF-8.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Keeps the loop below and the append within the text when the lead byte announces more bytes
    // than remain.
    if (k + len > s.size()) len = s.size() - k;
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    // These are control characters, the soft hyphen, combining marks, zero-width and direction
    // marks, line separators and the byte order mark. Copied as they are, they would be invisible
    // or would alter the text around them in a message.
    bool hidden = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
                  (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF;
    if (hidden) {
      hex_escape(out, cp);
    } else {
      out.append(s.substr(k, len));
    }
    k += len;
  }
  out.push_back('"');
  return out;
}

std::string elements_text(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// The range test comes before the cast, which would otherwise wrap: 300 read as u8 fails with
// "invalid value" and does not become 44. A Float fails as the wrong type even when it is whole,
// such as 3.0.
template <typename T>
Result<T> read_unsigned(const Value& v, const Context& cx, std::string_view expected) {
  if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, expected, cx));
  const Number& n = v.as_number();
  switch (n.type) {
    case Number::Type::Unsigned:
      if (n.u > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, expected, cx));
      return static_cast<T>(n.u);
    case Number::Type::Signed:
      return std::unexpected(invalid_value(v, expected, cx));
    case Number::Type::Float:
      break;
  }
  return std::unexpected(invalid_type(v, expected, cx));
}

template <typename T>
Result<T> read_signed(const Value& v, const Context& cx, std::string_view expected) {
  if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, expected, cx));
  const Number& n = v.as_number();
  switch (n.type) {
    case Number::Type::Unsigned:
      // The limit is converted to unsigned so that both sides compare as unsigned; it is positive,
      // so its value does not change. For i32, 2147483647 passes and 2147483648 fails.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, expected, cx));
      }
      return static_cast<T>(n.u);
    case Number::Type::Signed:
      // Only the lower bound is tested, which relies on the Signed type being used for negative
      // integers.
      if (n.i < std::numeric_limits<T>::min()) return std::unexpected(invalid_value(v, expected, cx));
      return static_cast<T>(n.i);
    case Number::Type::Float:
      break;
  }
  return std::unexpected(invalid_type(v, expected, cx));
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      const Number& n = v.as_number();
      if (n.type == Number::Type::Unsigned) return "integer `" + std::to_string(n.u) + "`";
      if (n.type == Number::Type::Signed) return "integer `" + std::to_string(n.i) + "`";
      return "floating point `" + float_message_text(n.f) + "`";
    }
    case Kind::String:
      return "string " + debug_quoted(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

Position stop_position(const Value& v) {
  if (v.kind() == Kind::Array || v.kind() == Kind::Object) {
    Position p = v.begin();
    // A bracket at column 5 reports column 4. The test keeps a column of 0 from going below zero.
    if (p.column > 0) --p.column;
    return p;
  }
  return v.end();
}

Error invalid_type(const Value& v, std::string_view expected, const Context& cx) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected),
               at(cx, stop_position(v))};
}

Error invalid_value(const Value& v, std::string_view expected, const Context& cx) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected),
               at(cx, stop_position(v))};
}

Error custom_error(const Value& v, std::string message, const Context& cx) {
  return Error{std::move(message), at(cx, stop_position(v))};
}

// This reader and the four after it differ only in the type that sets the range and in the type
// name shown in the error.
Result<std::uint64_t> read_u64(const Value& v, const Context& cx) {
  return read_unsigned<std::uint64_t>(v, cx, "u64");
}
Result<std::uint32_t> read_u32(const Value& v, const Context& cx) {
  return read_unsigned<std::uint32_t>(v, cx, "u32");
}
Result<std::uint8_t> read_u8(const Value& v, const Context& cx) {
  return read_unsigned<std::uint8_t>(v, cx, "u8");
}
Result<std::int64_t> read_i64(const Value& v, const Context& cx) {
  return read_signed<std::int64_t>(v, cx, "i64");
}
Result<std::int32_t> read_i32(const Value& v, const Context& cx) {
  return read_signed<std::int32_t>(v, cx, "i32");
}

Result<double> read_f64(const Value& v, const Context& cx) {
  if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, "f64", cx));
  const Number& n = v.as_number();
  // Integers above 2^53 may be rounded here, for example 9007199254740993 to 9007199254740992;
  // this is not reported as a failure.
  if (n.type == Number::Type::Unsigned) return static_cast<double>(n.u);
  if (n.type == Number::Type::Signed) return static_cast<double>(n.i);
  return n.f;
}

Result<bool> read_bool(const Value& v, const Context& cx) {
  if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean", cx));
  return v.as_bool();
}

Result<std::string> read_string(const Value& v, const Context& cx) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string", cx));
  return v.as_string();
}

Result<std::map<std::string, std::string>> read_string_map(const Value& v, const Context& cx) {
  if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, "a map", cx));
  std::map<std::string, std::string> out;
  for (const Member& m : v.members()) {
    // A null value is no exception: it fails as "expected a string", and the entries gathered so
    // far are discarded.
    auto s = read_string(*m.value, cx);
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(m.key, std::move(*s));
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out.append(name).append("`, ");
  if (names.empty()) return out.append("there are no variants");
  out.append("expected ");
  if (names.size() > 2) out.append("one of ");
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Two names are joined by " or ", three or more by commas after "one of"; a single name never
    // gets here with k above 0.
    if (k > 0) out.append(names.size() == 2 ? " or " : ", ");
    out.append("`").append(names[k]).append("`");
  }
  return out;
}

Result<std::size_t> read_enum(const Value& v, const Context& cx, std::span<const std::string_view> names) {
  // Shared by both forms, which differ in the position to report: the end of the string value, or
  // the end of the key.
  auto lookup = [&](const std::string& name, Position end) -> Result<std::size_t> {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    return std::unexpected(Error{unknown_variant(name, names), at(cx, end)});
  };
  if (v.kind() == Kind::String) return lookup(v.as_string(), v.end());
  if (v.kind() != Kind::Object) {
    // A streaming reader rejects other kinds before reading them.
    if (from_text(cx)) return std::unexpected(Error{"expected value", v.begin()});
    return std::unexpected(invalid_type(v, "string or map", cx));
  }
  const auto& members = v.members();
  // An argument is already complete, so its member count is judged first. Text is judged in
  // reading order instead: {"A":null,"B":null} has its first name and null accepted before the
  // second member is refused.
  if (!from_text(cx) && members.size() != 1) {
    return std::unexpected(Error{"invalid value: map, expected map with a single key", Position{0, 0}});
  }
  // From here on, a wrong member count is possible only for text, which is why these errors use
  // the positions directly and not through at().
  if (members.empty()) return std::unexpected(Error{"expected value", v.end()});
  auto index = lookup(members[0].key, members[0].key_end);
  if (!index) return index;
  const Value& unit = *members[0].value;
  if (!unit.is_null()) return std::unexpected(invalid_type(unit, "unit", cx));
  if (members.size() > 1) return std::unexpected(Error{"expected value", unit.end()});
  return index;
}

// The value, the field list and the texts are held by reference or view, so they must outlive the
// reader. Nothing is thrown or returned for a bad shape; it is stored as a pending failure.
RecordReader::RecordReader(const Value& v, const Context& cx, std::string_view name,
                           std::span<const std::string_view> fields, RecordOptions options)
    : value_(v), cx_(cx), name_(name), fields_(fields), options_(options) {
  if (v.kind() == Kind::Array && options_.array_form) {
    is_array_ = true;
    const auto& items = v.items();
    // The surplus ranks after every field: with 3 fields and 5 items it has rank 3, so a decoding
    // failure in item 1 replaces it.
    if (items.size() > fields_.size()) {
      if (from_text(cx_)) {
        fail(fields_.size(), Error{"trailing characters", items[fields_.size()].begin()});
      } else {
        fail(fields_.size(),
             Error{"invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
                   Position{0, 0}});
      }
    }
    return;
  }
  // An array also ends up here when the options refuse the array form.
  if (v.kind() != Kind::Object) {
    std::string expected =
        options_.expected.empty() ? "struct " + std::string(name_) : std::string(options_.expected);
    Error error = invalid_type(v, expected, cx_);
    fail(0, std::move(error));
    // The member index is still empty at this point, so locate() must test this flag before using
    // it.
    kind_failed_ = true;
    return;
  }
  member_of_field_.assign(fields_.size(), -1);
  const auto& members = v.members();
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (fields_[f] != members[m].key) continue;
      // A second hit on the same field is a duplicate, ranked at the later member. Indexing stops
      // there, so later fields look absent, but their "missing field" failures rank after all
      // members and cannot displace this one.
      if (member_of_field_[f] >= 0) {
        fail(m, Error{"duplicate field `" + members[m].key + "`", at(cx_, members[m].key_end)});
        return;
      }
      member_of_field_[f] = static_cast<std::ptrdiff_t>(m);
      break;
    }
  }
}

void RecordReader::fail(std::size_t order, Error error) {
  // The comparison is strict, so of two failures with the same rank the first one stays.
  if (!error_ || order < error_->order) error_ = Pending{order, std::move(error)};
}

// A null result means absent, failed or no longer relevant; the caller need not tell these apart,
// because any failure is already stored. A returned pointer refers into the decoded value and is
// valid only as long as that value.
const Value* RecordReader::locate(std::string_view name, bool optional, std::size_t* order) {
  if (kind_failed_) return nullptr;
  std::size_t f = 0;
  while (f < fields_.size() && fields_[f] != name) ++f;
  assert(f < fields_.size() && "field not in the record's field list");
  // Where assertions are disabled, a name outside the field list yields null with no failure
  // stored, so a new getter needs its name added to that list.
  if (f == fields_.size()) return nullptr;
  if (is_array_) {
    const auto& items = value_.items();
    if (f < items.size()) {
      *order = f;
      // A failure at or before this item already wins, so decoding is pointless. One that ranks
      // later does not stop it, since this item may yet fail earlier.
      if (error_ && error_->order <= f) return nullptr;
      return &items[f];
    }
    // The `optional` argument is not consulted here: a short array fails for optional fields too.
    // The rank is the item count, so a failure in an item that is present still wins.
    fail(items.size(), Error{"invalid length " + std::to_string(items.size()) + ", expected " +
                                 elements_text(name_, fields_.size()),
                             at(cx_, value_.end())});
    return nullptr;
  }
  std::ptrdiff_t m = member_of_field_[f];
  if (m < 0) {
    if (!optional) {
      // Missing fields rank after all members and then by field position. With 2 members and
      // fields a, b, c of which only a is present, b gets 3 and c gets 4, so b is reported even if
      // c was asked for first.
      fail(value_.members().size() + f,
           Error{"missing field `" + std::string(name) + "`", at(cx_, value_.end())});
    }
    return nullptr;
  }
  *order = static_cast<std::size_t>(m);
  if (error_ && error_->order <= *order) return nullptr;
  return value_.members()[static_cast<std::size_t>(m)].value.get();
}

const Value* RecordReader::raw(std::string_view name) {
  std::size_t order = 0;
  // Passing true keeps an absent object member from being stored as a failure; the rank is not
  // needed and is dropped.
  return locate(name, true, &order);
}

std::expected<void, Error> RecordReader::status() const {
  // The error is copied, so the reader keeps it and can be asked again.
  if (error_) return std::unexpected(error_->error);
  return {};
}

Writer& write_optional(Writer& w, const std::optional<std::string>& v) {
  return v ? w.string(*v) : w.null();
}

Writer& write_optional(Writer& w, const std::optional<std::uint64_t>& v) {
  return v ? w.number(*v) : w.null();
}

Writer& write_string_map(Writer& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  // The map iterates in key order, so equal maps are written alike whatever their insertion order;
  // an empty one becomes an object without members.
  for (const auto& [k, v] : m) w.key(k).string(v);
  return w.end_object();
}

}  // namespace tessora::json
