/*
 * Seals text with AES-256-GCM and opens it again. protect gets the key through key(), draws a
 * nonce, runs seal and puts the prefix before the Base64 of the result; unprotect undoes these
 * steps in reverse, using open_sealed. The two share only the cached key, which is read and filled
 * under mutex_; the cipher work runs on local copies outside the lock.
 */
#include "shell/secret/secret_box.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "support/crypto.hpp"

namespace tessora::shell::secret {

namespace {

constexpr std::size_t kNonceBytes = 12;
// Nonce and tag add 28 bytes to a text: 5 bytes seal to 12 + 5 + 16 = 33, which is 44 Base64
// characters and 47 with the prefix.
constexpr std::size_t kTagBytes = 16;

// Frees the context on every early return of seal and open_sealed. The allocation can fail, so
// both check ctx for null before use.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// nonce | ciphertext | tag, or none when the cipher fails.
std::optional<support::Bytes> seal(const SecretKey& key, std::span<const std::uint8_t> nonce,
                                   std::string_view plain) {
  CipherContext c;
  if (c.ctx == nullptr) return std::nullopt;
  support::Bytes out(kNonceBytes + plain.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // The order matters: the cipher comes first, then the nonce length, and only then the key and
  // nonce, which are read by that length.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  // An empty text skips the update and leaves len at 0; the result is then just nonce and tag.
  if (!plain.empty() && EVP_EncryptUpdate(c.ctx, out.data() + kNonceBytes, &len,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceBytes + len, &tail) != 1) return std::nullopt;
  // The tag exists only after the final step. GCM ciphertext is as long as the plain text, so the
  // tag starts right behind it.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plain text, or none when the tag does not match.
std::optional<std::string> open_sealed(const SecretKey& key, std::span<const std::uint8_t> sealed) {
  // REQUIRES: at least 28 bytes, or the subtraction below would wrap; unprotect checks this first.
  // 33 bytes split into 12, 5 and 16.
  const auto nonce = sealed.first(kNonceBytes);
  const auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  support::Bytes tag(sealed.end() - kTagBytes, sealed.end());
  CipherContext c;
  if (c.ctx == nullptr) return std::nullopt;
  std::string plain(body.size(), '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  if (!body.empty() && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                         body.data(), static_cast<int>(body.size())) != 1) {
    return std::nullopt;
  }
  // The expected tag must be set before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    // The update has already written text that the tag did not confirm, so it is wiped before the
    // failure is reported.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

SecretBox::SecretBox(std::vector<std::unique_ptr<KeySource>> sources) : sources_(std::move(sources)) {}

SecretBox::~SecretBox() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::shared_ptr<SecretBox> SecretBox::for_user(const std::filesystem::path& data_dir) {
  std::vector<std::unique_ptr<KeySource>> sources;
  sources.push_back(std::make_unique<SecretServiceKeySource>());
  sources.push_back(std::make_unique<KeyFileSource>(data_dir));
  return std::make_shared<SecretBox>(std::move(sources));
}

// A source that answers none passes the turn to the next, but an error ends the search, so a
// damaged key is not silently replaced by another source's key.
std::expected<SecretKey, std::string> SecretBox::key() {
  // Held while the sources are asked, so threads arriving together wait for one look-up and get
  // the same key.
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  for (const auto& source : sources_) {
    auto found = source->key();
    if (!found) return std::unexpected(found.error());
    if (found->has_value()) {
      key_ = **found;
      return *key_;
    }
  }
  return std::unexpected(std::string("No key for the secret box"));
}

std::expected<std::string, std::string> SecretBox::protect(std::string_view text) {
  auto k = key();
  if (!k) return std::unexpected(k.error());
  // A fresh nonce for each call: reusing one under the same key breaks GCM. The same text
  // therefore seals to a different value each time.
  auto nonce = support::random_bytes(kNonceBytes);
  if (!nonce) return std::unexpected(std::string("Failed to seal text"));
  auto sealed = seal(*k, *nonce, text);
  OPENSSL_cleanse(k->data(), k->size());
  if (!sealed) return std::unexpected(std::string("Failed to seal text"));
  return std::string(kSealedPrefix) + support::base64_encode(*sealed);
}

std::expected<std::string, std::string> SecretBox::unprotect(std::string_view text) {
  // Tested before the key is looked up, so an unsealed value is readable even when no source has a
  // key.
  if (!text.starts_with(kSealedPrefix)) return std::string(text);
  auto bytes = support::base64_decode(text.substr(kSealedPrefix.size()));
  if (!bytes) return std::unexpected(std::string("Failed to unseal text: not Base64"));
  // Exactly 28 bytes is valid and opens to an empty text.
  if (bytes->size() < kNonceBytes + kTagBytes)
    return std::unexpected(std::string("Failed to unseal text: too short"));
  auto k = key();
  if (!k) return std::unexpected(k.error());
  auto plain = open_sealed(*k, *bytes);
  OPENSSL_cleanse(k->data(), k->size());
  if (!plain) return std::unexpected(std::string("Failed to unseal text: wrong key or damaged value"));
  return std::move(*plain);
}

upload::TokenUnsealer token_unsealer(std::shared_ptr<SecretBox> box) {
  return [box = std::move(box)](std::string_view sealed) { return box->unprotect(sealed); };
}

}  // namespace tessora::shell::secret
