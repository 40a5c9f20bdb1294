/*
 * Adapts the support library's MD5 and percent-encoding to the storage layer, and adds a key
 * encoder and a hex decoder. A slash given to either single-text encoder is itself encoded, so
 * encode_object_key cuts the key at its slashes first.
 */
#include "upload/oss/encoding.hpp"

#include "support/crypto.hpp"
#include "support/http.hpp"

namespace tessora::upload {

std::string calculate_md5(std::span<const std::uint8_t> bytes) {
  return support::md5_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string url_encode(std::string_view text) {
  return support::http::percent_encode(text, false);
}

std::string encode_key_segment(std::string_view segment) {
  return support::http::percent_encode(segment, false);
}

std::string encode_object_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t start = 0;
  // The last piece, which has no slash after it, is encoded before the loop ends: "a b//c" becomes
  // "a%20b//c", and an empty key runs once and stays empty.
  while (true) {
    const std::size_t slash = key.find('/', start);
    out += encode_key_segment(
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::vector<std::uint8_t> hex_to_bytes(std::string_view hex) {
  auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  // Testing i + 1 drops an unpaired last digit, so "4aF" yields only 0x4A.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

}  // namespace tessora::upload
