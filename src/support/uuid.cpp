/*
 * Makes, reads and writes UUIDs. New ids are cut from a per-thread buffer of kernel random bytes,
 * so getrandom is called only when the buffer runs out or the process id has changed. Uuid::parse
 * picks a shape by length alone, checks any wrapping, and hands the 36-character core to
 * parse_hyphenated, which drops the hyphens and ends in parse_simple like the bare form. A bad
 * text comes back as an error value, but a failing random source ends the process.
 */
#include "support/uuid.hpp"

#include "support/log.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tessora::support {
namespace {

constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<UuidParseError> fail(std::string reason) {
  return std::unexpected(UuidParseError{std::move(reason)});
}

// The character at `pos` as the user typed it: a whole UTF-8 sequence, or the escaped byte.
std::string char_at(std::string_view text, std::size_t pos) {
  // A lone byte such as 0xFF would make the message invalid UTF-8, so it is written as \xff.
  if (auto c = decode_utf8(text, pos)) return std::string(text.substr(pos, c->length));
  return fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
}

// `pos` is a byte index. The scans stop at the first bad character and everything before it is
// ASCII, so pos + 1 is also its character position, counted in `whole` with any brace or prefix.
std::unexpected<UuidParseError> invalid_char(std::string_view whole, std::size_t pos,
                                             std::string_view allowed) {
  return fail(fmt::format("invalid character: expected one of {}, found `{}` at position {}", allowed,
                          char_at(whole, pos), pos + 1));
}

// 32 hex digits -> bytes.
std::expected<Uuid, UuidParseError> parse_simple(std::string_view whole) {
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(whole[i]);
    if (v < 0) return invalid_char(whole, i, "[0-9a-fA-F]");
    // The first digit of a pair moves up when the second arrives: 6 then 7 gives 0x06, then 0x67.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  return Uuid(bytes);
}

// The 36-character hyphenated form found at `whole[offset]`.
std::expected<Uuid, UuidParseError> parse_hyphenated(std::string_view whole, std::size_t offset) {
  const std::string_view text = whole.substr(offset, 36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Characters are checked before groups, so a wrong letter is reported ahead of a misplaced
    // hyphen.
    if (text[i] != '-' && hex_value(text[i]) < 0) return invalid_char(whole, offset + i, "[0-9a-fA-F-]");
  }
  std::array<std::string_view, 5> groups;
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      // Groups past the fifth are counted but not stored, so the message can give the true number.
      if (count < groups.size()) groups[count] = text.substr(start, i - start);
      ++count;
      start = i + 1;
    }
  }
  if (count != groups.size()) return fail(fmt::format("invalid group count: expected 5, found {}", count));
  std::string digits;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].size() != kGroupLengths[g]) {
      return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                              kGroupLengths[g], groups[g].size()));
    }
    digits += groups[g];
  }
  // Five groups of the right lengths make 32 digits, all checked above, so parse_simple cannot
  // fail here.
  return parse_simple(digits);
}

}  // namespace

namespace {

// Bytes of the kernel's random source, taken 64 ids at a time per thread. The pid check keeps the child of
// a fork from handing out the ids its parent still holds.
struct RandomBuffer {
  std::array<std::uint8_t, 16 * 64> bytes{};
  // Starts as used up, so the first take fills the buffer.
  std::size_t used = sizeof(bytes);
  pid_t pid = 0;

  void take(std::uint8_t* out, std::size_t n) {
    const pid_t now = ::getpid();
    // `n` must not exceed the 1024 bytes held. What is left after a pid change is dropped.
    if (used + n > bytes.size() || pid != now) {
      fill();
      pid = now;
    }
    std::memcpy(out, bytes.data() + used, n);
    used += n;
  }

  void fill() {
    std::size_t got = 0;
    while (got < bytes.size()) {
      // getrandom may return fewer bytes than asked, so the loop goes on from `got`. `used`
      // returns to 0 only once the whole buffer is new.
      const ssize_t r = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        log::error("sync_lib::support::uuid", "the system's random source failed; cannot create ids");
        std::abort();
      }
      got += static_cast<std::size_t>(r);
    }
    used = 0;
  }
};

}  // namespace

Uuid Uuid::new_v4() {
  thread_local RandomBuffer random;
  Bytes bytes{};
  random.take(bytes.data(), bytes.size());
  // Sets the version and variant bits: 0xA7 becomes 0x47 here, and 0xF3 in byte 8 becomes 0xB3.
  // The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, UuidParseError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return fail("invalid character: expected `{` and `}` around the hyphenated form");
      }
      return parse_hyphenated(text, 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) return fail("invalid character: expected the prefix `urn:uuid:`");
      return parse_hyphenated(text, 9);
    default:
      return fail(fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace tessora::support
