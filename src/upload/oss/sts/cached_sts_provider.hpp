// `CachedStsProvider`: the credential source every storage provider receives. It wraps a service STS client
// and hands out its last credentials while they are valid for more than 300 s, so the service's STS route is
// called only when nothing is held or the held credentials are about to expire.
//
// Owns the cache slot, emptied only by forget_cached (a provider's refresh after the store rejected the
// credentials). Also `create_sts_provider`, which builds the source chain of one upload run.
// Thread safety: any number of threads may call get_credentials at once; no lock is held while the inner
// source is asked, so callers that find the slot stale at the same time each fetch (the last store wins).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "upload/oss/sts/sts_provider.hpp"

namespace tessora::upload {

class CachedStsProvider final : public StsProvider {
 public:
  // REQUIRES: `inner` is not null; `clock` outlives this object and its copies.
  explicit CachedStsProvider(std::unique_ptr<StsProvider> inner,
                             support::Clock& clock = support::system_clock());

  // The held credentials while valid, else the inner source's (stored on success; on an error the slot is
  // left as it was and the error's text has the held credentials' id, secret and token redacted).
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials() override;
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials_until(
      std::stop_token stop) override;
  [[nodiscard]] OssProvider provider_type() const override { return inner_->provider_type(); }
  // A copy of the inner source with a new, empty cache: copies never share cached credentials.
  [[nodiscard]] std::unique_ptr<StsProvider> clone_box() const override;
  // Empties the slot and asks the inner source to forget its own.
  void forget_cached() override;

 protected:
  [[nodiscard]] support::Clock& clock() const override { return clock_; }

 private:
  struct Slot {
    std::shared_mutex mutex;
    std::optional<StsCredentials> credentials;
  };
  std::unique_ptr<StsProvider> inner_;
  std::shared_ptr<Slot> cached_;
  support::Clock& clock_;
};

// The STS chain of one upload run: a service client (AwsS3StsClient when `aws_s3`, else AliyunStsClient)
// with a 30 s request limit, wrapped in a CachedStsProvider with an empty cache. Cannot fail.
[[nodiscard]] std::unique_ptr<StsProvider> create_sts_provider(
    bool aws_s3, AuthContext auth, support::Clock& clock = support::system_clock());

}  // namespace tessora::upload
