// Hashes, MACs, Base64 and random bytes over OpenSSL 3 (EVP interfaces): MD5, SHA-1 and SHA-256 digests,
// MD5 with SHA-256 in one pass, HMAC-SHA1 and HMAC-SHA256, the standard Base64 alphabet with padding, and the
// cryptographic random source.
//
// Owns only these computations; it never logs its inputs (keys and signed texts are secrets to the callers)
// and knows nothing of requests or files beyond reading one file for its digest.
// Thread safety: free functions may be called from any thread; one `Md5` object is used by one thread at a
// time, and so is one `Md5Sha256`. OpenSSL failing to allocate a context is treated like running out of
// memory: the process aborts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessora::support {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal text of `bytes`, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// Digests of `data` (any bytes): raw (16, 20 or 32 bytes) or as lower-case hexadecimal text.
[[nodiscard]] Bytes md5_raw(std::string_view data);
[[nodiscard]] std::string md5_hex(std::string_view data);
[[nodiscard]] Bytes sha1_raw(std::string_view data);
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] Bytes sha256_raw(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// Raw HMAC of `data` under `key` (20 and 32 bytes). Keys of any length, the empty key included.
[[nodiscard]] Bytes hmac_sha1(std::string_view key, std::string_view data);
[[nodiscard]] Bytes hmac_sha256(std::string_view key, std::string_view data);

// MD5 over data given in chunks, for whole files and streams.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds the next chunk. REQUIRES: finish has not been called since construction or the last reset.
  void update(std::string_view data);
  void update(std::span<const std::uint8_t> data);

  // The digest of everything added. Afterwards the object must be reset before it is used again.
  [[nodiscard]] Bytes finish_raw();
  [[nodiscard]] std::string finish_hex();

  // Starts a new digest.
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// The digests of one body: MD5 always, SHA-256 when it was asked for.
struct BodyDigests {
  Md5Digest md5{};
  std::optional<Sha256Digest> sha256;
  friend bool operator==(const BodyDigests&, const BodyDigests&) = default;
};

// MD5 and, when asked, SHA-256 over data given in chunks, in one pass. With both digests on a processor
// with the SHA extension, each 64-byte block goes through both at once (support/md5_sha256_blocks.hpp);
// otherwise each chunk is fed to both digests in blocks of kHashBlockBytes, so a block is read from memory
// once and hashed twice from the cache.
class Md5Sha256 {
 public:
  static constexpr std::size_t kHashBlockBytes = std::size_t{64} << 10;

  explicit Md5Sha256(bool with_sha256);
  ~Md5Sha256();
  Md5Sha256(Md5Sha256&&) noexcept;
  Md5Sha256& operator=(Md5Sha256&&) noexcept;
  Md5Sha256(const Md5Sha256&) = delete;
  Md5Sha256& operator=(const Md5Sha256&) = delete;

  // Adds the next chunk (any length). REQUIRES: finish has not been called.
  void update(std::span<const std::uint8_t> data);
  // The digests of everything added; the object is spent afterwards.
  [[nodiscard]] BodyDigests finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// MD5 and, when `with_sha256`, SHA-256 of `data` in one pass (see Md5Sha256).
[[nodiscard]] BodyDigests md5_sha256(std::span<const std::uint8_t> data, bool with_sha256 = true);

// MD5 of the whole file at `path`, read in chunks of `chunk_size` bytes (so large files never sit in memory),
// as lower-case hexadecimal text. Fails with the error of opening or reading the file.
// REQUIRES: chunk_size > 0.
[[nodiscard]] std::expected<std::string, std::error_code> md5_file_hex(const std::filesystem::path& path,
                                                                       std::size_t chunk_size = 1 << 20);

// Standard Base64 (RFC 4648 alphabet "A-Za-z0-9+/") with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view data);
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data);

// Reads padded standard Base64 strictly: no white space, no URL-safe letters, a length that is a multiple of
// 4, padding only at the end and unused bits zero. On failure returns "invalid Base64 length",
// "invalid Base64 character at position N" (counted from 1) or "invalid Base64 padding".
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

// `count` bytes from the cryptographic random source; fails with "random source failed" when OpenSSL cannot
// provide them.
[[nodiscard]] std::expected<Bytes, std::string> random_bytes(std::size_t count);

}  // namespace tessora::support
