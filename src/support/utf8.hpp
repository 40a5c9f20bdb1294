// UTF-8 validation and decoding of single code points.
//
// Owns only the byte-level rules of UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF); it knows
// nothing of paths, JSON or display. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::support {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// Decodes the code point that starts at text[pos]. Returns nullopt when the bytes there do not form a valid
// UTF-8 sequence (a stray continuation byte, a truncated, overlong or surrogate sequence, a value past
// U+10FFFF). REQUIRES: pos < text.size().
[[nodiscard]] std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// True when the whole text is valid UTF-8 (the empty text is).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 bytes of one code point. REQUIRES: cp <= U+10FFFF and not a surrogate.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tessora::support
