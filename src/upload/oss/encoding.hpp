// Text helpers of the storage layer: the MD5 of part bytes in hexadecimal, percent-encoding of query values
// and of object keys (segment by segment, every "/" kept), and hexadecimal decoding.
//
// Pure functions without state or failure; they know nothing of requests or credentials.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::upload {

// MD5 of `bytes` as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string calculate_md5(std::span<const std::uint8_t> bytes);

// RFC 3986 encoding keeping only A-Z a-z 0-9 - . _ ~; every other byte as "%" + two upper-case hex digits.
[[nodiscard]] std::string url_encode(std::string_view text);

// One path segment, encoded by the rule of url_encode.
[[nodiscard]] std::string encode_key_segment(std::string_view segment);

// The key split at every "/", each piece encoded, joined with "/" (empty pieces stay empty).
[[nodiscard]] std::string encode_object_key(std::string_view key);

// Decodes pairs of hexadecimal digits (either case), left to right. A trailing odd digit is dropped and a
// non-hexadecimal digit counts as 0 (only ever given an MD5 in hexadecimal).
[[nodiscard]] std::vector<std::uint8_t> hex_to_bytes(std::string_view hex);

}  // namespace tessora::upload
