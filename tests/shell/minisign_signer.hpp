// Test keys and signatures in the minisign file formats, made with OpenSSL: a fresh Ed25519 key per
// signer, signature files of the prehashed ("ED", BLAKE2b-512) and legacy ("Ed") kinds.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"

namespace tessora::shell::updater::test {

class TestSigner {
 public:
  // A new key; `key_id` as stored in the files (little-endian of the printed id).
  explicit TestSigner(std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    EXPECT_TRUE(key_ != nullptr);
    std::size_t size = public_key_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size), 1);
  }

  [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  [[nodiscard]] std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key " + printed_id() + "\n" + support::base64_encode(raw) +
           "\n";
  }
  // The configuration's form: Base64 of the whole file.
  [[nodiscard]] std::string public_key_base64() const { return support::base64_encode(public_key_file()); }

  // A signature file for `data`, signed as if by this signer's key but naming `claimed_id` (default: own).
  [[nodiscard]] std::string sign(std::string_view data,
                                 std::string_view trusted_comment = "timestamp:1 file:pkg",
                                 bool prehashed = true) const {
    return sign_claiming(data, key_id_, trusted_comment, prehashed);
  }
  [[nodiscard]] std::string sign_claiming(std::string_view data,
                                          const std::array<std::uint8_t, 8>& claimed_id,
                                          std::string_view trusted_comment = "timestamp:1 file:pkg",
                                          bool prehashed = true) const {
    std::string message(data);
    if (prehashed) {
      std::array<unsigned char, 64> hash{};
      unsigned int size = 0;
      EXPECT_EQ(EVP_Digest(data.data(), data.size(), hash.data(), &size, EVP_blake2b512(), nullptr), 1);
      message.assign(reinterpret_cast<const char*>(hash.data()), size);
    }
    const std::string signature = raw_sign(message);
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(claimed_id.data()), claimed_id.size());
    line += signature;
    const std::string global = raw_sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + support::base64_encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + support::base64_encode(global) +
           "\n";
  }

  // The 64-byte Ed25519 signature of `message`.
  [[nodiscard]] std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    std::string out(64, '\0');
    std::size_t size = out.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    out.resize(size);
    return out;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };

  [[nodiscard]] std::string printed_id() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      out += kHex[*it >> 4];
      out += kHex[*it & 0xF];
    }
    return out;
  }

  std::array<std::uint8_t, 8> key_id_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::array<std::uint8_t, 32> public_key_{};
};

// Decodes one Base64 line of a signature file, flips bit 0 of byte `index` and encodes it again.
inline std::string flip_in_line(std::string_view file_text, std::size_t line_index, std::size_t byte) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file_text.size()) {
    const std::size_t nl = file_text.find('\n', start);
    lines.emplace_back(file_text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto raw = support::base64_decode(lines.at(line_index));
  EXPECT_TRUE(raw.has_value());
  raw->at(byte) ^= 1;
  lines[line_index] = support::base64_encode(std::span<const std::uint8_t>(*raw));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace tessora::shell::updater::test
