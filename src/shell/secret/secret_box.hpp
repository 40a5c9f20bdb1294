// The secret box: per-user sealing of secrets (the sign-in token in "store-oversea.json").
//
// Sealed form: "v1:" + Base64 (standard, padded) of nonce (12 random bytes) | ciphertext | tag (16 bytes),
// AES-256-GCM under the per-user key, no associated data. unprotect answers a value without the "v1:"
// prefix unchanged (values written by older versions); a sealed value that does not open (damaged,
// another key) is an error, never garbage.
//
// The key comes from the first key source that has one (see key_source.hpp) and is kept in memory for
// the life of the box; a failed look-up is asked again at the next call. Plugged into the core's uploader
// through token_unsealer(). Texts and keys never reach a log line or an error text.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/secret/key_source.hpp"
#include "upload/transfer/sign_in_store.hpp"

namespace tessora::shell::secret {

inline constexpr std::string_view kSealedPrefix = upload::kSealedTokenPrefix;  // "v1:"

class SecretBox {
 public:
  // Asks `sources` in order. REQUIRES: none is null.
  explicit SecretBox(std::vector<std::unique_ptr<KeySource>> sources);
  // The Secret Service, else the key file in `data_dir`.
  [[nodiscard]] static std::shared_ptr<SecretBox> for_user(const std::filesystem::path& data_dir);

  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;
  ~SecretBox();

  // The sealed form of `text`. Errors: "No key for the secret box" when no source has one, a source's
  // error text, "Failed to seal text" when the cipher fails.
  [[nodiscard]] std::expected<std::string, std::string> protect(std::string_view text);

  // The readable text. Errors: the key errors of protect, "Failed to unseal text: not Base64",
  // "Failed to unseal text: too short", "Failed to unseal text: wrong key or damaged value".
  [[nodiscard]] std::expected<std::string, std::string> unprotect(std::string_view text);

 private:
  [[nodiscard]] std::expected<SecretKey, std::string> key();

  std::mutex mutex_;
  std::vector<std::unique_ptr<KeySource>> sources_;
  std::optional<SecretKey> key_;
};

// The core's TokenUnsealer over `box` (kept alive by the unsealer). REQUIRES: box is not null.
[[nodiscard]] upload::TokenUnsealer token_unsealer(std::shared_ptr<SecretBox> box);

}  // namespace tessora::shell::secret
