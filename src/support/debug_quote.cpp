/*
 * Renders values as readable text for logs. Texts are walked one UTF-8 character at a time and
 * escaped where needed; paths, lists and map keys go through that same routine, so their quoting
 * agrees. Durations are split into a whole part and a remainder by integer arithmetic, which keeps
 * them exact.
 */
#include "support/debug_quote.hpp"

#include "support/utf8.hpp"

namespace tessora::support {
namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// "1.5" from whole 1 and remainder 500 of `digits` digits; trailing zeros of the remainder are dropped.
std::string with_fraction(std::int64_t whole, std::int64_t remainder, int digits) {
  std::string out = std::to_string(whole);
  if (remainder == 0) return out;
  // Zero padding keeps the place value: remainder 1 with 6 digits becomes "000001", hence
  // "1.000001" and not "1.1". The early return for 0 guarantees that a non-zero digit stops the
  // trimming below.
  std::string fraction = fmt::format("{:0{}}", remainder, digits);
  while (fraction.back() == '0') fraction.pop_back();
  return out + "." + fraction;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      // Skips just the one bad byte, so decoding resumes at the next and valid text after it is
      // kept.
      ++pos;
      continue;
    }
    switch (c->code_point) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_control(c->code_point)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c->code_point));
        } else {
          // Copies the original bytes of the character, so nothing is re-encoded.
          out.append(text.substr(pos, c->length));
        }
    }
    pos += c->length;
  }
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) {
  // The native form is the raw bytes on Linux, so a file name that is not valid UTF-8 still shows,
  // with \x escapes.
  return debug_quote(path.native());
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  if (duration == std::chrono::nanoseconds::min()) return "-9.223372036854775808s";
  if (duration < std::chrono::nanoseconds::zero()) return "-" + debug_duration(-duration);
  const std::int64_t ns = duration.count();
  // The last argument is the number of decimal places between the unit and a nanosecond.
  // 1'500'000'000 ns splits into 1 and 500'000'000 with 9 digits, giving "1.5s".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3) + "µs";
  return std::to_string(ns) + "ns";
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string debug_map(const std::map<std::string, std::int64_t>& counts) {
  std::string out = "{";
  bool first = true;
  // The map iterates in key order, so equal maps give equal text.
  for (const auto& [key, value] : counts) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", debug_quote(key), value);
  }
  return out + "}";
}

}  // namespace tessora::support
