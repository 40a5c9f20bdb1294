// Strict JSON reader and compact writer. The reader follows the error texts and stop positions of a
// streaming serde-style reader: "error()" positions name the last byte consumed, "peek" positions the byte
// looked at (capped at the end of the text).
#include "support/json.hpp"
#include "support/json_limit.hpp"

#include "support/utf8.hpp"

#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace tessora::json {

std::string Error::text() const {
  if (at.line == 0) return message;
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// --- Value -------------------------------------------------------------------------------------------------

Kind Value::kind() const {
  // The cases follow the order of alternatives in Value::Data, so a change to that variant's order
  // must be repeated here. A default-constructed Value holds std::monostate, index 0, and so reads
  // as Null.
  switch (data_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
      return Kind::Number;
    case 3:
      return Kind::String;
    case 4:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

// Like the accessors below, this asserts the kind in debug builds; with NDEBUG a wrong kind still
// ends in std::bad_variant_access from std::get.
bool Value::as_bool() const {
  assert(kind() == Kind::Bool);
  return std::get<bool>(data_);
}

const Number& Value::as_number() const {
  assert(kind() == Kind::Number);
  return std::get<Number>(data_);
}

const std::string& Value::as_string() const {
  assert(kind() == Kind::String);
  return std::get<std::string>(data_);
}

const std::vector<Value>& Value::items() const {
  assert(kind() == Kind::Array);
  return std::get<std::vector<Value>>(data_);
}

const std::vector<Member>& Value::members() const {
  assert(kind() == Kind::Object);
  return std::get<std::vector<Member>>(data_);
}

// Walks the members backwards, so the last of several equal keys wins: in {"a":1,"a":2} the key
// "a" yields 2. The search is linear, and the returned pointer stays owned by this tree.
const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<std::vector<Member>>(&data_);
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return it->value.get();
  }
  return nullptr;
}

// Leaves data_ at std::monostate, which is Null. The other factories start from this one to set
// both positions and then replace the payload.
Value Value::make_null(Position begin, Position end) {
  Value v;
  v.begin_ = begin;
  v.end_ = end;
  return v;
}

Value Value::make_bool(bool b, Position begin, Position end) {
  Value v = make_null(begin, end);
  v.data_ = b;
  return v;
}

Value Value::make_number(Number n, Position begin, Position end) {
  Value v = make_null(begin, end);
  v.data_ = n;
  return v;
}

Value Value::make_string(std::string s, Position begin, Position end) {
  Value v = make_null(begin, end);
  v.data_ = std::move(s);
  return v;
}

Value Value::make_array(std::vector<Value> items, Position begin, Position end) {
  Value v = make_null(begin, end);
  v.data_ = std::move(items);
  return v;
}

Value Value::make_object(std::vector<Member> members, Position begin, Position end) {
  Value v = make_null(begin, end);
  v.data_ = std::move(members);
  return v;
}

namespace {

// Walks the tree depth first and replays it as Writer calls, which place commas and colons.
// Members go out in stored order, repeated keys included. Recursion goes as deep as the tree,
// which for parsed text is below kMaxDepth.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      break;
    case Kind::Bool:
      w.boolean(v.as_bool());
      break;
    case Kind::Number: {
      const Number& n = v.as_number();
      if (n.type == Number::Type::Unsigned) {
        w.number(n.u);
      } else if (n.type == Number::Type::Signed) {
        w.number(n.i);
      } else {
        // The writer gives a whole float a ".0", so 1e2 is dumped as 100.0 and reads back as a
        // Float rather than as an integer.
        w.number(n.f);
      }
      break;
    }
    case Kind::String:
      w.string(v.as_string());
      break;
    case Kind::Array:
      w.begin_array();
      for (const Value& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case Kind::Object:
      w.begin_object();
      for (const Member& m : v.members()) {
        w.key(m.key);
        write_value(w, *m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace

std::string Value::dump() const {
  Writer w;
  write_value(w, *this);
  return w.take();
}

// --- Reader ------------------------------------------------------------------------------------------------

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader for one text. value() dispatches on the first byte, and array() and
// object() call it again for their contents. Each step leaves i_ just past what it consumed. The
// first failure fills error_ and unwinds through every caller, so nothing is restored on the way
// out and an instance serves a single run().
class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The resulting tree does not refer to
  // it, because strings and keys are copied out.
  Parser(std::string_view text, std::size_t max_values) : s_(text), max_values_(max_values) {}

  // Reads one value, then looks for leftover bytes. With a null trailing pointer leftovers fail
  // the parse; otherwise their error moves to *trailing and the value is still returned.
  std::expected<Value, Error> run(std::optional<Error>* trailing) {
    auto v = value();
    if (!v) return std::unexpected(std::move(error_));
    if (skip_ws()) {
      (void)fail_peek("trailing characters");
      if (trailing == nullptr) return std::unexpected(std::move(error_));
      *trailing = std::move(error_);
    }
    return std::move(*v);
  }

 private:
  // A failed step: the error is kept in error_, the result carries nothing.
  struct Failed {};
  // The result of a step is either a value or the empty Failed marker; the message and position
  // travel in error_, which run() hands out at the end.
  template <typename T>
  using Step = std::expected<T, Failed>;

  bool at_end() const { return i_ >= s_.size(); }
  // REQUIRES: !at_end(). The cast keeps bytes from 0x80 up from turning negative where char is
  // signed.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // Position after consuming bytes [0, i): column = bytes of the current line among them.
  Position pos(std::size_t i) {
    if (i < scan_) {
      scan_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scan_ < i; ++scan_) {
      if (s_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
    }
    return Position{line_, static_cast<std::uint32_t>(i - line_start_)};
  }
  // Names the last consumed byte, while peek_pos() names the byte still waiting at i_. Choosing
  // between fail() and fail_peek() therefore decides which column is reported.
  Position here() { return pos(i_); }
  // The cap makes both positions equal at the end of the text, where there is no byte to look at.
  Position peek_pos() { return pos(std::min(s_.size(), i_ + 1)); }

  std::unexpected<Failed> fail_at(const char* message, Position p) {
    error_ = Error{message, p};
    return std::unexpected(Failed{});
  }
  std::unexpected<Failed> fail(const char* message) { return fail_at(message, here()); }
  std::unexpected<Failed> fail_peek(const char* message) { return fail_at(message, peek_pos()); }

  // Skips blanks; true when a byte follows.
  bool skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }

  Step<Value> value() {
    if (!skip_ws()) return fail_peek(kEofValue);
    // Containers count as well as their elements, so [1,2] uses three values; object keys are not
    // counted. The check comes before anything is built for this value.
    if (++values_ > max_values_) return fail_peek("value limit exceeded");
    // Taken while the first byte is still unread, so begin names that byte and not the one before
    // it.
    Position begin = peek_pos();
    switch (peek()) {
      case 'n':
        return ident("null", begin, [&](Position b, Position e) { return Value::make_null(b, e); });
      case 't':
        return ident("true", begin, [&](Position b, Position e) { return Value::make_bool(true, b, e); });
      case 'f':
        return ident("false", begin, [&](Position b, Position e) { return Value::make_bool(false, b, e); });
      case '"': {
        ++i_;
        auto str = string();
        if (!str) return std::unexpected(Failed{});
        return Value::make_string(std::move(*str), begin, here());
      }
      case '[':
        return array(begin);
      case '{':
        return object(begin);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          auto n = number();
          if (!n) return std::unexpected(Failed{});
          return Value::make_number(*n, begin, here());
        }
        return fail_peek("expected value");
    }
  }

  template <typename Make>
  Step<Value> ident(std::string_view word, Position begin, Make make) {
    // The switch in value() has already matched the first letter. Each further byte is consumed
    // before it is compared, so a mismatch is reported at the wrong byte: "nulx" fails at column
    // 4. What follows the word is left to the caller, so "nullx" fails later, as trailing
    // characters.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return fail(kEofValue);
      char c = s_[i_++];
      if (c != word[k]) return fail("expected ident");
    }
    return make(begin, here());
  }

  // Counts the container before consuming its bracket, so the error position is the bracket
  // itself. With kMaxDepth at 128, the 127th open container passes and the 128th fails. array()
  // and object() lower depth_ again after their closing bracket, so siblings do not add up.
  bool enter(Position* bracket) {
    *bracket = peek_pos();
    if (++depth_ >= kMaxDepth) {
      error_ = Error{"recursion limit exceeded", *bracket};
      return false;
    }
    ++i_;
    return true;
  }

  // Inside the loop each round starts on a non-blank byte that is not a closing bracket. The
  // message at the end of the text depends on the place: after "[1" a list was cut off, after
  // "[1," a value was.
  Step<Value> array(Position begin) {
    Position bracket;
    if (!enter(&bracket)) return std::unexpected(Failed{});
    std::vector<Value> items;
    if (!skip_ws()) return fail_peek(kEofList);
    if (peek() != ']') {
      while (true) {
        auto item = value();
        if (!item) return std::unexpected(Failed{});
        items.push_back(std::move(*item));
        if (!skip_ws()) return fail_peek(kEofList);
        if (peek() == ']') break;
        if (peek() != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        if (!skip_ws()) return fail_peek(kEofValue);
        // Checked here because value() would otherwise meet the bracket and report "expected
        // value".
        if (peek() == ']') return fail_peek("trailing comma");
      }
    }
    ++i_;
    --depth_;
    items.shrink_to_fit();  // the tree keeps no growth room
    return Value::make_array(std::move(items), begin, here());
  }

  // Same shape as array(), with a key and a colon before each value. Repeated keys are all stored,
  // in text order.
  Step<Value> object(Position begin) {
    Position bracket;
    if (!enter(&bracket)) return std::unexpected(Failed{});
    std::vector<Member> members;
    if (!skip_ws()) return fail_peek(kEofObject);
    if (peek() != '}') {
      while (true) {
        if (peek() != '"') return fail_peek("key must be a string");
        ++i_;
        auto key = string();
        if (!key) return std::unexpected(Failed{});
        // Must be read before skip_ws() moves i_, so that it names the closing quote of the key.
        Position key_end = here();
        if (!skip_ws()) return fail_peek(kEofObject);
        if (peek() != ':') return fail_peek("expected `:`");
        ++i_;
        auto v = value();
        if (!v) return std::unexpected(Failed{});
        members.push_back(Member{std::move(*key), key_end, std::make_unique<Value>(std::move(*v))});
        if (!skip_ws()) return fail_peek(kEofObject);
        if (peek() == '}') break;
        if (peek() != ',') return fail_peek("expected `,` or `}`");
        ++i_;
        if (!skip_ws()) return fail_peek(kEofValue);
        if (peek() == '}') return fail_peek("trailing comma");
      }
    }
    ++i_;
    --depth_;
    members.shrink_to_fit();
    return Value::make_object(std::move(members), begin, here());
  }

  // After the opening quote; consumes the closing quote.
  Step<std::string> string() {
    std::string out;
    while (true) {
      std::size_t start = i_;
      // Finds the longest run of plain bytes so that it is appended in one piece; only a quote, a
      // backslash or a control byte ends it.
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (at_end()) return fail(kEofString);
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') break;
      // The control byte has already been consumed, so the reported position is its own. Even a
      // raw newline or tab is refused; it must be written as an escape.
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (auto ok = escape(out); !ok) return std::unexpected(Failed{});
    }
    // Checked once on the unescaped text, after the closing quote, so the error position is that
    // quote and not the bad byte.
    if (!support::is_valid_utf8(out)) return fail("invalid unicode code point");
    return out;
  }

  Step<std::uint32_t> hex4() {
    // i_ never passes the end, so the unsigned subtraction cannot wrap. Moving i_ to the end makes
    // the error name the end of the text, even if one of the remaining bytes is no hex digit.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(kEofString);
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_++]));
      if (h < 0) return fail(kInvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
  }

  // After the backslash.
  Step<bool> escape(std::string& out) {
    if (at_end()) return fail(kEofString);
    char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail(kInvalidEscape);
    }
    auto n = hex4();
    if (!n) return std::unexpected(Failed{});
    if (*n >= 0xDC00 && *n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (*n < 0xD800 || *n > 0xDBFF) {
      support::append_utf8(out, *n);
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail(kEofString);
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    auto n2 = hex4();
    if (!n2) return std::unexpected(Failed{});
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    support::append_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Checks the grammar byte by byte while collecting the integer part, and notes whether any
  // significand digit is nonzero. Integers that fit 64 bits are built from significand; other
  // nonzero numbers go to std::from_chars over the whole text.
  Step<Number> number() {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (at_end()) return fail(kEofValue);
    char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    bool nonzero = false;
    if (first == '0') {
      // A leading zero must stand alone: "01" fails at the 1.
      if (digit_next()) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      nonzero = true;
      significand = static_cast<std::uint64_t>(first - '0');
      while (digit_next()) {
        auto d = static_cast<std::uint64_t>(peek() - '0');
        // Tests before multiplying, so the product cannot wrap. At significand 1844674407370955161
        // a next digit 5 still fits, giving 18446744073709551615, while a 6 sets overflow. The
        // remaining digits are still consumed, and the number becomes a Float.
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      return fail(kInvalidNumber);
    }
    bool is_float = overflow;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (!digit_next()) return at_end() ? fail_peek(kEofValue) : fail_peek(kInvalidNumber);
      while (digit_next()) {
        if (peek() != '0') nonzero = true;
        ++i_;
      }
    }
    bool exponent_overflow = false;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        positive_exp = peek() == '+';
        ++i_;
      }
      if (at_end()) return fail(kEofValue);
      char d = s_[i_++];
      if (d < '0' || d > '9') return fail(kInvalidNumber);
      std::int64_t exp = d - '0';
      while (digit_next()) {
        ++i_;
        if (!exponent_overflow) {
          exp = exp * 10 + (s_[i_ - 1] - '0');
          if (exp > std::numeric_limits<std::int32_t>::max()) {
            // A nonzero number with such an exponent is out of range at once, at the digit that
            // crossed the limit. With a zero significand or a negative exponent the result is
            // zero, so the remaining digits are only consumed.
            if (nonzero && positive_exp) return fail(kOutOfRange);
            exponent_overflow = true;
          }
        }
      }
    }
    Number n;
    if (!is_float) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = significand;
        return n;
      }
      // The limit is 2^63 because the lowest int64 is -2^63. Zero is left out so that "-0" becomes
      // the Float -0.0 and keeps its sign; integers below -2^63 also continue as Float.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        n.type = Number::Type::Signed;
        // Negates in unsigned arithmetic, which is defined even for 2^63, whose positive value
        // does not fit an int64.
        n.i = static_cast<std::int64_t>(0 - significand);
        return n;
      }
    }
    n.type = Number::Type::Float;
    // Settles zeros and hugely negative exponents without converting, keeping the sign.
    if (!nonzero || exponent_overflow) {
      n.f = negative ? -0.0 : 0.0;
      return n;
    }
    std::string_view text = s_.substr(start, i_ - start);
    double f = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    // std::from_chars reports too large and too small with the same code, so the text itself must
    // tell them apart: 1e400 is an error, 1e-400 becomes zero.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(text)) return fail(kOutOfRange);
      f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return fail(kInvalidNumber);
    }
    if (f == std::numeric_limits<double>::infinity() || f == -std::numeric_limits<double>::infinity()) {
      return fail(kOutOfRange);
    }
    n.f = f;
    return n;
  }

  // Whether a number text that does not fit a double is too large (rather than too small).
  static bool magnitude_at_least_one(std::string_view text) {
    std::size_t k = 0;
    if (text[k] == '-') ++k;
    std::int64_t exp10 = 0;
    std::int64_t int_digits = 0;
    bool seen = false;
    std::int64_t first_nonzero = 0;  // decimal exponent of the first significant digit
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
      if (!seen && text[k] != '0') {
        seen = true;
        first_nonzero = int_digits;
      }
      ++int_digits;
    }
    std::int64_t lead = 0;
    if (seen) {
      lead = int_digits - first_nonzero - 1;
    }
    if (k < text.size() && text[k] == '.') {
      ++k;
      std::int64_t frac = 0;
      for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        ++frac;
        if (!seen && text[k] != '0') {
          seen = true;
          lead = -frac;
        }
      }
    }
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) neg = text[k++] == '-';
      for (; k < text.size(); ++k) {
        // Stops accumulating once exp10 has nine digits, so a long exponent cannot overflow it.
        if (exp10 < 100000000) exp10 = exp10 * 10 + (text[k] - '0');
      }
      if (neg) exp10 = -exp10;
    }
    return lead + exp10 >= 0;
  }

  std::string_view s_;
  // Index of the next unread byte; every byte before it has been consumed.
  std::size_t i_ = 0;
  int depth_ = 0;
  std::size_t max_values_;
  std::size_t values_ = 0;
  Error error_;
  // Cache of pos(): bytes [0, scan_) are counted, line_ is the line reached there and line_start_
  // the index of that line's first byte.
  std::size_t scan_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  return Parser(text, kMaxValues).run(nullptr);
}

std::expected<Value, Error> parse(std::string_view text, std::optional<Error>* trailing) {
  // Cleared first, so an error left from an earlier call cannot be taken for this one. It stays
  // empty when the value itself fails to parse.
  trailing->reset();
  return Parser(text, kMaxValues).run(trailing);
}

// Same as parse(text), trailing data included, but with the caller's own cap; a limit of 0 refuses
// even a single value.
std::expected<Value, Error> parse_with_limit(std::string_view text, std::size_t max_values) {
  return Parser(text, max_values).run(nullptr);
}

// --- Writer ------------------------------------------------------------------------------------------------

namespace {

// Copies stretches that need no escape in one piece: start marks the first byte not yet written,
// and the output is touched only at an escape and at the end. Bytes from 0x80 up pass through
// unchanged, so UTF-8 stays as it is.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    const char* short_form = nullptr;
    switch (c) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\b':
        short_form = "\\b";
        break;
      case '\f':
        short_form = "\\f";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\r':
        short_form = "\\r";
        break;
      case '\t':
        short_form = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(start, k - start));
    start = k + 1;
    if (short_form != nullptr) {
      out.append(short_form);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Takes the scientific text apart: 12.5 prints as "1.25e+01", so digits is "125", the exponent is
// 1 and point is 2. Infinities and NaN have no such form; shortest_decimal() filters them out
// before calling.
DecimalDigits shortest_digits(double v) {
  // Shortest round-trip digits in scientific form "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  DecimalDigits d;
  std::size_t k = 0;
  if (sci[k] == '-') {
    d.negative = true;
    ++k;
  }
  for (; k < sci.size() && sci[k] != 'e'; ++k) {
    if (sci[k] != '.') d.digits.push_back(sci[k]);
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus has to be stepped over.
  std::from_chars(sci.data() + k + 1 + (sci[k + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Scientific form has one digit before its dot, whereas point counts from in front of the first
  // digit, hence the one extra.
  d.point = exp + 1;
  return d;
}

std::string shortest_decimal(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  const auto [negative, digits, point] = shortest_digits(v);
  std::string out = negative ? "-" : "";
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  auto n = static_cast<int>(digits.size());
  // Places the dot by comparing point with the digit count n. 1e-7 has digits "1" and point -6,
  // giving "0.", six zeros and "1"; 1e21 has point 22, so 21 zeros follow the "1"; 12.5 has point
  // 2 of 3 and is split as "12" and "5".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string float_text(double v) {
  std::string s = shortest_decimal(v);
  if (s.find('.') == std::string::npos) s.append(".0");
  return s;
}

// Called before each key and each value to write the comma between elements. In {"a":1,"b":2} the
// flag in first_ suppresses the comma before "a", after_key_ suppresses it before 1, and "b" gets
// one.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container only one value may be written, so the output must still be empty.
  assert(!first_.empty() || out_.empty());
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which has to update the flag of the enclosing container and not
  // the new one.
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // A key still waiting for its value forbids closing. first_ records nesting but not the bracket
  // kind, so the caller pairs each begin with its own end.
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!first_.empty() && !after_key_);
  before_value();
  append_quoted(out_, k);
  out_.push_back(':');
  // Set after before_value(), so the comma rule applies to the key, and the value that follows
  // goes directly behind the colon.
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::number(std::uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

Writer& Writer::number(std::int64_t v) {
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

Writer& Writer::number(double v) {
  if (v != v || v == std::numeric_limits<double>::infinity() ||
      v == -std::numeric_limits<double>::infinity()) {
    // Returns before before_value() runs here, because null() calls it itself; running it twice
    // would write an extra comma or lose the after-key state.
    return null();
  }
  before_value();
  out_.append(float_text(v));
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

// The text is inserted unchecked, so it must be exactly one well-formed value; commas around it
// are handled as for any other value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace tessora::json
