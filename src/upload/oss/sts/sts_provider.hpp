// Temporary storage credentials (STS) and the interface of their sources.
//
// Owns `StsCredentials`, `AuthContext`, the `StsProvider` interface and the one validity rule every
// credential cache uses (`needs_refresh`: stale from 300 s before `expiration`). The sources themselves live
// in sts_client.hpp (service API) and cached_sts_provider.hpp (cache).
//
// Secrets: `access_key_secret`, `security_token` and `AuthContext::token` must never be logged, printed or
// put into an error text; these types have no text form on purpose. Thread safety: implementations of
// StsProvider may be called from several threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "support/clock.hpp"
#include "support/time.hpp"
#include "upload/task/error.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

struct StsCredentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string endpoint;
  std::string region;
  std::string bucket;
  support::UtcTime expiration{};
  friend bool operator==(const StsCredentials&, const StsCredentials&) = default;
};

// Credentials are stale when now + this margin is at or after their expiration.
inline constexpr std::chrono::seconds kCredentialRefreshMargin{300};

// True when `now` + 300 s is equal to or later than `credentials.expiration`.
[[nodiscard]] bool needs_refresh(const StsCredentials& credentials, support::UtcTime now);

// Who asks the service for credentials. Built once per upload run; never changed afterwards.
struct AuthContext {
  std::string user_id;
  std::string token;  // the user's sign-in token: secret
  std::string api_base_url;

  // Takes both texts over; `api_base_url` is the build's service API base URL (in test-hook builds the
  // TESSORA_API_BASE_URL environment value when set).
  [[nodiscard]] static AuthContext make(std::string user_id, std::string token);
};

class StsProvider {
 public:
  StsProvider() = default;
  StsProvider(const StsProvider&) = delete;
  StsProvider& operator=(const StsProvider&) = delete;
  virtual ~StsProvider() = default;

  // Current credentials, or the error of the source. Blocks while the source asks the service.
  [[nodiscard]] virtual std::expected<StsCredentials, CommandError> get_credentials() = 0;
  // get_credentials, but a triggered `stop` ends a request to the service in flight at once (Network
  // "Failed to request STS credentials: ..."). A source that never waits long keeps the default.
  [[nodiscard]] virtual std::expected<StsCredentials, CommandError> get_credentials_until(
      std::stop_token stop) {
    (void)stop;
    return get_credentials();
  }
  // The store the source serves.
  [[nodiscard]] virtual OssProvider provider_type() const = 0;
  // An independent copy owned by the caller (what it shares is stated by the implementation).
  [[nodiscard]] virtual std::unique_ptr<StsProvider> clone_box() const = 0;
  // Drops whatever credentials the source keeps, so that its next get_credentials asks the service (after
  // the store rejected them). A source that keeps nothing does nothing.
  virtual void forget_cached() {}
  // The shared rule above, against this source's clock.
  [[nodiscard]] bool needs_refresh(const StsCredentials& credentials) const {
    return upload::needs_refresh(credentials, clock().now());
  }

 protected:
  // The clock the source reads (the system clock in production).
  [[nodiscard]] virtual support::Clock& clock() const = 0;
};

}  // namespace tessora::upload
