/*
 * Builds the braces text field by field and formats doubles for it.
 */
#include "upload/task/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/debug_quote.hpp"

namespace tessora::upload {

DebugStruct& DebugStruct::raw(std::string_view field, std::string_view value) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += field;
  out_ += ": ";
  out_ += value;
  return *this;
}

DebugStruct& DebugStruct::text(std::string_view field, std::string_view value) {
  return raw(field, support::debug_quote(value));
}

// Moves the text out, so the builder is spent afterwards.
std::string DebugStruct::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  const double magnitude = std::fabs(v);
  // Zero is excluded because it would pass the small-magnitude test; it takes the fixed form and
  // prints "0.0".
  if (v != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    // Shortest round-trip mantissa, exponent without "+" or padding: 1e16, 1.5e-7.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    // to_chars pads the exponent to two digits; going through an integer turns "1.5e-07" into
    // "1.5e-7".
    return s.substr(0, e) + "e" + std::to_string(std::atoi(s.c_str() + e + 1));
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole numbers come out bare, so 50 becomes "50.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace tessora::upload
