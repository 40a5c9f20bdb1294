/*
 * Picks the storage provider for a region. One flag selects both the STS source and the provider,
 * so the two agree on the store; the oversea branch can be redirected through a builder that the
 * whole process shares and a mutex guards.
 */
#include "upload/oss/provider_factory.hpp"

#include <mutex>

#include "upload/oss/aliyun.hpp"
#include "upload/oss/aws_s3.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"
#include "upload/task/region.hpp"

namespace tessora::upload {
namespace {

std::mutex& builder_mutex() {
  static std::mutex mutex;
  return mutex;
}

S3ProviderBuilder& s3_builder() {
  static S3ProviderBuilder builder;
  return builder;
}

}  // namespace

void set_s3_provider_builder(S3ProviderBuilder builder) {
  std::lock_guard lock(builder_mutex());
  // An empty builder brings back the default, AwsS3Provider.
  s3_builder() = std::move(builder);
}

std::expected<std::unique_ptr<StorageProvider>, CommandError> create_storage_provider_for_region(
    std::string_view region, AuthContext auth) {
  const bool aws_s3 = is_oversea_region(region);
  auto sts = create_sts_provider(aws_s3, std::move(auth));
  if (aws_s3) {
    S3ProviderBuilder builder;
    {
      // The builder is copied under the lock and called after its release, so it may itself call
      // set_s3_provider_builder without deadlock.
      std::lock_guard lock(builder_mutex());
      builder = s3_builder();
    }
    if (!builder) return std::unique_ptr<StorageProvider>(std::make_unique<AwsS3Provider>(std::move(sts)));
    return builder(std::move(sts));
  }
  auto provider = AliyunOssProvider::create(std::move(sts));
  if (!provider) return std::unexpected(std::move(provider.error()));
  return std::unique_ptr<StorageProvider>(std::move(*provider));
}

std::expected<std::unique_ptr<StorageProvider>, CommandError> create_storage_provider(AuthContext auth) {
  return create_storage_provider_for_region(build_region(), std::move(auth));
}

}  // namespace tessora::upload
