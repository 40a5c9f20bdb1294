#include "upload/task/snapshot_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "support/json.hpp"
#include "support/utf8.hpp"
#include "upload/task/error.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

int hex_digit(char c) {
  return is_digit(c) ? c - '0' : c - 'a' + 10;
}

// The byte that a canonical string's text stands for at raw[k]; advances k past it (an escape is one byte).
unsigned char decoded_byte(std::string_view raw, std::size_t& k) {
  const char c = raw[k++];
  if (c != '\\') return static_cast<unsigned char>(c);
  const char e = raw[k++];
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'u': {
      const int value = hex_digit(raw[k + 2]) * 16 + hex_digit(raw[k + 3]);
      k += 4;
      return static_cast<unsigned char>(value);
    }
    default:
      return static_cast<unsigned char>(e);  // '"' or '\\'
  }
}

// The order of std::map<std::string, ...> (bytes compared unsigned) between the texts two canonical strings
// stand for.
bool decoded_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = decoded_byte(a, i);
    const unsigned char y = decoded_byte(b, j);
    if (x != y) return x < y;
  }
  return i == a.size() && j < b.size();
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether t is exactly what format_time writes for the instant it reads as: "YYYY-MM-DDTHH:MM:SS", the
// fraction only when not zero and in the shortest of 3, 6 or 9 digits that holds it, then "Z".
bool canonical_time(std::string_view t) {
  if (t.size() < 20) return false;
  const auto number = [&](std::size_t pos, std::size_t count, int* out) {
    int v = 0;
    for (std::size_t k = pos; k < pos + count; ++k) {
      if (!is_digit(t[k])) return false;
      v = v * 10 + (t[k] - '0');
    }
    *out = v;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(number(0, 4, &year) && t[4] == '-' && number(5, 2, &month) && t[7] == '-' && number(8, 2, &day) &&
        t[10] == 'T' && number(11, 2, &hour) && t[13] == ':' && number(14, 2, &minute) && t[16] == ':' &&
        number(17, 2, &second))) {
    return false;
  }
  // Years well inside the span of UtcTime, where reading and writing are exact inverses.
  if (year < 1800 || year > 2200 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const std::string_view rest = t.substr(19);
  if (rest == "Z") return true;
  if (rest.size() < 2 || rest.front() != '.' || rest.back() != 'Z') return false;
  const std::string_view fraction = rest.substr(1, rest.size() - 2);
  if (fraction.size() != 3 && fraction.size() != 6 && fraction.size() != 9) return false;
  for (char c : fraction) {
    if (!is_digit(c)) return false;
  }
  // Three trailing zeros: the writer would have used fewer digits (or none).
  return fraction.substr(fraction.size() - 3) != "000";
}

// A cursor over the snapshot text. Every step checks one piece of the canonical form and moves past it;
// a step that fails leaves the scan failed (the caller stops at the first false).
class Scan {
 public:
  explicit Scan(std::string_view text) : s_(text) {}

  [[nodiscard]] std::size_t offset() const { return i_; }
  [[nodiscard]] bool at_end() const { return i_ == s_.size(); }

  bool lit(std::string_view t) {
    if (s_.size() - i_ < t.size() || s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }

  // At least as many values as the reader counts, so an accepted text stays within its limit.
  bool counted() { return ++values_ <= json::kMaxValues; }

  // An unsigned integer in plain decimal, at most `max`.
  bool unsigned_int(std::uint64_t max) {
    if (!counted() || i_ == s_.size() || !is_digit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
      return i_ == s_.size() || !is_digit(s_[i_]);
    }
    std::uint64_t v = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    return true;
  }
  bool u64() { return unsigned_int(std::numeric_limits<std::uint64_t>::max()); }
  bool u32() { return unsigned_int(std::numeric_limits<std::uint32_t>::max()); }

  bool optional_u64() { return null() || u64(); }

  // A number the reader takes as a finite f64: -?(0|[1-9]d{0,19})(.d{1,40})?, no exponent.
  bool plain_decimal() {
    if (!counted()) return false;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ == s_.size() || !is_digit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      const std::size_t start = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ - start > 20) return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t start = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ == start || i_ - start > 40) return false;
    }
    return i_ == s_.size() || !is_digit(s_[i_]);
  }

  bool null() {
    if (!lit("null")) return false;
    return counted();
  }

  bool boolean() { return (lit("true") || lit("false")) && counted(); }

  // A string with only the writer's escapes and valid UTF-8; *raw receives the text between the quotes.
  bool string_text(std::string_view* raw) {
    if (!lit("\"")) return false;
    const std::size_t start = i_;
    while (true) {
      if (i_ == s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else {
        ++i_;
      }
    }
    *raw = s_.substr(start, i_ - start);
    ++i_;
    // Escapes stand for ASCII bytes here, so the text is valid UTF-8 exactly when the string it reads is.
    return support::is_valid_utf8(*raw);
  }

  bool string() {
    std::string_view raw;
    return counted() && string_text(&raw);
  }

  bool optional_string() { return null() || string(); }

  // One of `names`, as a string without escapes.
  template <typename List>
  bool name_of(const List& list) {
    if (!counted() || !lit("\"")) return false;
    const std::size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    const std::string_view text = s_.substr(i_, end - i_);
    for (std::string_view n : list) {
      if (text == n) {
        i_ = end + 1;
        return true;
      }
    }
    return false;
  }

  // The lower-case hyphenated form, the only one Uuid::to_string writes.
  bool uuid() {
    if (!counted() || !lit("\"") || s_.size() - i_ < 37) return false;
    for (std::size_t k = 0; k < 36; ++k) {
      const char c = s_[i_ + k];
      const bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
      if (hyphen ? c != '-' : !is_lower_hex(c)) return false;
    }
    i_ += 36;
    return lit("\"");
  }

  bool time() {
    if (!counted() || !lit("\"")) return false;
    const std::size_t end = s_.find('"', i_);
    if (end == std::string_view::npos || !canonical_time(s_.substr(i_, end - i_))) return false;
    i_ = end + 1;
    return true;
  }

  bool optional_time() { return null() || time(); }

  bool counted_lit(std::string_view t) { return lit(t) && counted(); }

 private:
  // After a backslash: \" \\ \b \f \n \r \t, or \u00xx (lower-case hex) for the other control characters.
  bool escape() {
    if (s_.size() - i_ < 2) return false;
    switch (s_[i_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (s_.size() - i_ < 6 || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
    const char high = s_[i_ + 4];
    const char low = s_[i_ + 5];
    if ((high != '0' && high != '1') || !is_lower_hex(low)) return false;
    const int code = hex_digit(high) * 16 + hex_digit(low);
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    i_ += 6;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t values_ = 0;
};

struct Names {
  std::string_view task_status[7];
  std::string_view priority[4];
  std::string_view chunk_status[4];
  std::string_view error_kind[CommandError::kKindCount];
};

// The names as the writers spell them.
const Names& names() {
  static const Names n = [] {
    Names out{};
    for (int k = 0; k < 7; ++k) out.task_status[k] = name(static_cast<TaskStatus>(k));
    for (int k = 0; k < 4; ++k) out.priority[k] = name(static_cast<TaskPriority>(k + 1));
    for (int k = 0; k < 4; ++k) out.chunk_status[k] = name(static_cast<ChunkStatus>(k));
    for (int k = 0; k < CommandError::kKindCount; ++k) {
      out.error_kind[k] = kind_name(static_cast<CommandError::Kind>(k));
    }
    return out;
  }();
  return n;
}

bool scan_chunk(Scan& s) {
  return s.lit("{\"index\":") && s.counted() && s.u64() && s.lit(",\"size\":") && s.u64() &&
         s.lit(",\"offset\":") && s.u64() && s.lit(",\"md5\":") && s.optional_string() &&
         s.lit(",\"status\":") && s.name_of(names().chunk_status) && s.lit(",\"retry_count\":") && s.u32() &&
         s.lit(",\"upload_url\":") && s.optional_string() && s.lit(",\"etag\":") && s.optional_string() &&
         s.lit("}");
}

bool scan_chunks(Scan& s) {
  if (!s.counted_lit("[")) return false;
  if (s.lit("]")) return true;
  while (true) {
    if (!scan_chunk(s)) return false;
    if (s.lit("]")) return true;
    if (!s.lit(",")) return false;
  }
}

bool scan_error(Scan& s) {
  if (s.null()) return true;
  return s.counted_lit("{\"type\":") && s.name_of(names().error_kind) && s.lit(",\"message\":") &&
         s.string() && s.lit("}");
}

// String values under strictly ascending keys: std::map's order, one member per key.
bool scan_metadata(Scan& s) {
  if (!s.counted_lit("{")) return false;
  if (s.lit("}")) return true;
  std::string_view previous;
  bool first = true;
  while (true) {
    std::string_view key;
    if (!s.string_text(&key)) return false;
    if (!first && !decoded_less(previous, key)) return false;
    previous = key;
    first = false;
    if (!s.lit(":") || !s.string()) return false;
    if (s.lit("}")) return true;
    if (!s.lit(",")) return false;
  }
}

bool scan_task(Scan& s) {
  return s.counted_lit("{\"id\":") && s.uuid() && s.lit(",\"file_path\":") && s.string() &&
         s.lit(",\"remote_path\":") && s.string() && s.lit(",\"file_size\":") && s.u64() &&
         s.lit(",\"file_md5\":") && s.optional_string() && s.lit(",\"status\":") &&
         s.name_of(names().task_status) && s.lit(",\"priority\":") && s.name_of(names().priority) &&
         s.lit(",\"chunks\":") && scan_chunks(s) && s.lit(",\"chunk_size\":") && s.u64() &&
         s.lit(",\"upload_id\":") && s.optional_string() && s.lit(",\"created_at\":") && s.time() &&
         s.lit(",\"updated_at\":") && s.time() && s.lit(",\"started_at\":") && s.optional_time() &&
         s.lit(",\"completed_at\":") && s.optional_time() && s.lit(",\"error\":") && scan_error(s) &&
         s.lit(",\"retry_count\":") && s.u32() && s.lit(",\"max_retries\":") && s.u32() &&
         s.lit(",\"metadata\":") && scan_metadata(s) && s.lit(",\"is_retry\":") && s.boolean() && s.lit("}");
}

bool scan_progress(Scan& s) {
  return s.counted_lit("{\"uploaded_bytes\":") && s.u64() && s.lit(",\"total_bytes\":") && s.u64() &&
         s.lit(",\"speed\":") && s.u64() && s.lit(",\"eta\":") && s.optional_u64() &&
         s.lit(",\"percentage\":") && s.plain_decimal() && s.lit(",\"completed_chunks\":") && s.u64() &&
         s.lit(",\"total_chunks\":") && s.u64() && s.lit("}");
}

}  // namespace

std::optional<std::string_view> canonical_task_json(std::string_view snapshot_text) {
  Scan s(snapshot_text);
  if (!s.counted_lit("{\"task\":")) return std::nullopt;
  const std::size_t begin = s.offset();
  if (!scan_task(s)) return std::nullopt;
  const std::size_t end = s.offset();
  if (!(s.lit(",\"progress\":") && scan_progress(s) && s.lit(",\"last_updated\":") && s.time() &&
        s.lit("}") && s.at_end())) {
    return std::nullopt;
  }
  return snapshot_text.substr(begin, end - begin);
}

}  // namespace tessora::upload
