// Builds the storage chain of one upload run: service STS client -> CachedStsProvider -> StorageProvider,
// choosing the store by the build region ("mainland": Alibaba Cloud OSS; anything else: Amazon S3).
//
// Owns only the choice and the wiring; nothing built here outlives the run. The S3 branch is supplied by the
// S3 provider module through `set_s3_provider_builder` until it is wired in directly.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "upload/oss/storage_provider.hpp"
#include "upload/oss/sts/sts_provider.hpp"

namespace tessora::upload {

// Makes the S3 provider around its STS chain.
using S3ProviderBuilder = std::function<std::expected<std::unique_ptr<StorageProvider>, CommandError>(
    std::unique_ptr<StsProvider>)>;

// Installs the S3 branch (process-wide; call before the first upload run).
void set_s3_provider_builder(S3ProviderBuilder builder);

// The chain for `region`: is_oversea_region(region) selects S3 (AwsS3Provider, or the installed S3 builder's
// provider), else AliyunOssProvider with the Alibaba STS
// client. The provider's own construction error is returned unchanged.
[[nodiscard]] std::expected<std::unique_ptr<StorageProvider>, CommandError>
create_storage_provider_for_region(std::string_view region, AuthContext auth);

// create_storage_provider_for_region with the build region.
[[nodiscard]] std::expected<std::unique_ptr<StorageProvider>, CommandError> create_storage_provider(
    AuthContext auth);

}  // namespace tessora::upload
