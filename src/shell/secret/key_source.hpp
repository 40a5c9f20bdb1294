// Where the secret box's per-user 256-bit key comes from: the Secret Service (libsecret, an item of our
// own schema "cc.tessora.sync.SecretBox" with attribute purpose = "secret-box-key", the key as Base64) or,
// without one, a key file in the data directory.
//
// A source answers the key (creating and keeping one on first use), none when it is not there to ask (no
// D-Bus session, no Secret Service, no answer in time: the next source is tried), or an error text when it
// is there but unusable (a damaged or exposed key). Key bytes never reach a log line or an error text.
//
// Thread safety: key() may be called from any thread at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessora::shell::secret {

using SecretKey = std::array<std::uint8_t, 32>;

class KeySource {
 public:
  KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  virtual ~KeySource() = default;

  [[nodiscard]] virtual std::expected<std::optional<SecretKey>, std::string> key() = 0;
};

// The file `<dir>/secret-box.key`: exactly 32 raw bytes, a regular file of this user with mode 0600
// (no symbolic link followed). Created when missing: a temporary file made with O_EXCL and mode 0600,
// written and fsynced, then published with link(), so the key file never exists half written and two
// creators agree on one key. Errors: "Key file <path>: <reason>" (exposed to other users, wrong owner,
// not 32 bytes, not a regular file, or the system error).
class KeyFileSource final : public KeySource {
 public:
  static constexpr const char* kFileName = "secret-box.key";
  explicit KeyFileSource(std::filesystem::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] std::expected<std::optional<SecretKey>, std::string> key() override;

 private:
  std::filesystem::path dir_;
};

// The Secret Service of the D-Bus session. None at once when there is no session bus address (so no bus
// is ever started for us), and none when the service does not answer within `timeout` (the call is
// cancelled and left to end on its own thread). A stored item that is not a Base64 key of 32 bytes is an
// error: replacing it would lose every value sealed with it.
class SecretServiceKeySource final : public KeySource {
 public:
  explicit SecretServiceKeySource(std::chrono::milliseconds timeout = std::chrono::seconds(3))
      : timeout_(timeout) {}
  [[nodiscard]] std::expected<std::optional<SecretKey>, std::string> key() override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tessora::shell::secret
