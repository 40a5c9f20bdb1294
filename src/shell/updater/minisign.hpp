// minisign public keys and signatures, and their verification over OpenSSL 3.
//
// Formats (text files of "\n" or "\r\n" lines):
//   public key: "untrusted comment: <text>"; Base64 of "Ed" + key id (8 bytes) + Ed25519 key (32 bytes).
//   signature:  "untrusted comment: <text>"; Base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512
//               digest of the file; "Ed": Ed25519 over the file itself) + key id (8 bytes) + signature (64);
//               "trusted comment: <text>"; Base64 of the global signature (64 bytes): Ed25519 over the
//               signature bytes followed by the trusted comment's text.
// A file is accepted only when the key ids match, the signature verifies and the global signature verifies;
// untrusted comments are never looked at.
//
// Plain functions, safe on any thread. Nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tessora::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  enum class Algorithm { Legacy, Prehashed };  // "Ed", "ED"
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Key id as minisign prints it: 16 upper-case hex digits, most significant byte (the last stored) first.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// Parses the text of a public-key file. Fails with "invalid public key: <why>".
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// Same for the Base64 of a public-key file (the form the configuration holds).
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

// Parses the text of a signature file. Fails with "invalid signature: <why>".
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks `signature` of `data` against `key`. Failures, in the order checked:
//   "signature key id <id> does not match the public key <id>"
//   "signature does not verify against the public key"
//   "trusted comment signature does not verify"
[[nodiscard]] std::expected<void, std::string> verify(std::span<const std::uint8_t> data,
                                                      const PublicKey& key, const Signature& signature);
// Same for the file at `path`, read in chunks for prehashed signatures; an unreadable file fails with
// "cannot read <path>: <reason>".
[[nodiscard]] std::expected<void, std::string> verify_file(const std::filesystem::path& path,
                                                           const PublicKey& key, const Signature& signature);

}  // namespace tessora::shell::updater
