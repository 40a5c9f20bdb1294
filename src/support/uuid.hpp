// 128-bit UUIDs: random version-4 generation from the cryptographic random source, the hyphenated lower-case
// text form, and a reader of the four standard text shapes.
//
// Owns only the value and its text; JSON readers add their own wording around parse errors. All functions are
// thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessora::support {

// Why a text is not a UUID. `reason` is the parser's own description (for messages such as
// "Invalid task ID: " + reason); message() is the full text that record readers report.
struct UuidParseError {
  std::string reason;

  // "UUID parsing failed: " + reason.
  [[nodiscard]] std::string message() const { return "UUID parsing failed: " + reason; }
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 (variant 1) UUID from OpenSSL's RAND_bytes. The random source failing means the
  // process cannot make secure ids at all: the failure is logged and the process aborts.
  [[nodiscard]] static Uuid new_v4();

  // Reads exactly one of these shapes, hex digits in either case:
  //   36 chars  67e55044-10b1-426f-9247-bb680e5fe0c8
  //   38 chars  {67e55044-10b1-426f-9247-bb680e5fe0c8}
  //   45 chars  urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
  //   32 chars  67e5504410b1426f9247bb680e5fe0c8
  // Reasons on failure (positions count characters from 1):
  //   "invalid length: expected 32, 36, 38 or 45 characters, found N"
  //   "invalid character: expected one of [0-9a-fA-F-], found `c` at position P" ([0-9a-fA-F] for 32 chars)
  //   "invalid character: expected `{` and `}` around the hyphenated form"
  //   "invalid character: expected the prefix `urn:uuid:`"
  //   "invalid group count: expected 5, found N"
  //   "invalid group length in group G: expected L, found M"
  [[nodiscard]] static std::expected<Uuid, UuidParseError> parse(std::string_view text);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] bool is_nil() const { return *this == Uuid(); }
  // The version nibble (4 for new_v4()).
  [[nodiscard]] int version() const { return bytes_[6] >> 4; }

  // "67e55044-10b1-426f-9247-bb680e5fe0c8": 36 characters, lower-case hex.
  [[nodiscard]] std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tessora::support

template <>
struct std::hash<tessora::support::Uuid> {
  std::size_t operator()(const tessora::support::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
