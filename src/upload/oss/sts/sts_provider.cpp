/*
 * Decides when credentials are stale and builds the identity sent with STS requests.
 */
#include "upload/oss/sts/sts_provider.hpp"

#include <cstdlib>

#include "support/build_config.hpp"

namespace tessora::upload {

bool needs_refresh(const StsCredentials& credentials, support::UtcTime now) {
  // For an expiration of 12:30:00, 12:24:59 is still fresh and 12:25:00 is stale.
  return now + kCredentialRefreshMargin >= credentials.expiration;
}

AuthContext AuthContext::make(std::string user_id, std::string token) {
  std::string base = build::kApiBaseUrl;
  if constexpr (build::kTestHooks) {
    if (const char* value = std::getenv("TESSORA_API_BASE_URL"); value != nullptr && *value != '\0')
      base = value;
  }
  return AuthContext{std::move(user_id), std::move(token), std::move(base)};
}

}  // namespace tessora::upload
