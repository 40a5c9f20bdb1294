/*
 * Answers credential requests from the held slot and turns to the inner source when the slot is
 * empty or stale. A successful fetch replaces the slot under the exclusive lock; a failed one only
 * reads it, to strip the held secrets from the error text. create_sts_provider puts this cache
 * around the service client of the chosen store.
 */
#include "upload/oss/sts/cached_sts_provider.hpp"

#include <mutex>

#include "support/redact.hpp"
#include "upload/oss/sts/sts_client.hpp"

namespace tessora::upload {

CachedStsProvider::CachedStsProvider(std::unique_ptr<StsProvider> inner, support::Clock& clock)
    : inner_(std::move(inner)), cached_(std::make_shared<Slot>()), clock_(clock) {}

std::expected<StsCredentials, CommandError> CachedStsProvider::get_credentials() {
  return get_credentials_until({});
}

std::expected<StsCredentials, CommandError> CachedStsProvider::get_credentials_until(std::stop_token stop) {
  {
    std::shared_lock lock(cached_->mutex);
    // The copy is made under the shared lock, so a concurrent store or reset cannot change it
    // midway.
    if (cached_->credentials && !needs_refresh(*cached_->credentials)) return *cached_->credentials;
  }
  auto fresh = inner_->get_credentials_until(std::move(stop));
  if (!fresh) {
    // The service may echo the credentials it handed out before.
    std::shared_lock lock(cached_->mutex);
    if (!cached_->credentials) return fresh;
    const StsCredentials& old = *cached_->credentials;
    // The kind is carried over unchanged, so callers can still tell a rejected sign-in from a
    // network failure.
    return std::unexpected(CommandError(
        fresh.error().kind(),
        support::redact_secrets(fresh.error().message(),
                                {old.access_key_secret, old.security_token, old.access_key_id})));
  }
  std::unique_lock lock(cached_->mutex);
  cached_->credentials = *fresh;
  return fresh;
}

void CachedStsProvider::forget_cached() {
  {
    std::unique_lock lock(cached_->mutex);
    cached_->credentials.reset();
  }
  inner_->forget_cached();
}

std::unique_ptr<StsProvider> CachedStsProvider::clone_box() const {
  return std::make_unique<CachedStsProvider>(inner_->clone_box(), clock_);
}

std::unique_ptr<StsProvider> create_sts_provider(bool aws_s3, AuthContext auth, support::Clock& clock) {
  std::unique_ptr<StsProvider> source;
  if (aws_s3) {
    source = std::make_unique<AwsS3StsClient>(std::move(auth), make_sts_http_client(), clock);
  } else {
    source = std::make_unique<AliyunStsClient>(std::move(auth), make_sts_http_client(), clock);
  }
  return std::make_unique<CachedStsProvider>(std::move(source), clock);
}

}  // namespace tessora::upload
