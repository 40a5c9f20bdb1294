// `AwsS3Provider`: the StorageProvider for Amazon S3, over the project's S3 client (upload/oss/s3/).
//
// Owns the two S3-side credential caches (`CustomCredentialsProvider`, shared with every S3 client it builds,
// and the provider-level cache), the per-call client, the operation frame (credentials, client, one attempt,
// and after an authentication-type failure one refresh and one more attempt), `is_s3_auth_error` and
// `map_s3_error`. Requests, signing and transient retries are the S3 client's.
//
// Addressing: the region's AWS endpoint, or AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL (tests point these at a
// local S3); the `endpoint` field of the STS credentials is not used.
// Secrets: log lines carry only the bucket, fixed messages and the client's failure descriptions, which hold
// no credential, Authorization header, token or echoed string to sign. Presigned URLs are never logged.
// Thread safety: every operation may run concurrently on one provider and its copies; caches are guarded by
// read/write locks held only to read or store one value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "support/clock.hpp"
#include "support/http.hpp"
#include "upload/oss/s3/s3_client.hpp"
#include "upload/oss/stall_limit.hpp"
#include "upload/oss/storage_provider.hpp"
#include "upload/oss/sts/sts_provider.hpp"

namespace tessora::upload {

// Seams and client settings of one provider. REQUIRES: clock and sleeper outlive the provider and its copies.
struct AwsS3Options {
  support::Clock* clock = &support::system_clock();
  support::Sleeper* sleeper = &support::thread_sleeper();
  s3::RetryPolicy retry;
  std::optional<std::chrono::milliseconds> request_timeout;  // none: the S3 client's default (no limit)
  // Every request fails as Timeout when it moves no byte for this long (see stall_limit.hpp).
  std::chrono::seconds stall_timeout = storage_stall_limit();
};

// The S3 client's credentials provider: a cache in front of the run's STS source. Copies share both the
// source and the cache. It answers signing requests with the key id, secret and session token.
class CustomCredentialsProvider final : public s3::CredentialsProvider {
 public:
  // REQUIRES: `sts_provider` is not null; `clock` outlives every copy.
  CustomCredentialsProvider(std::unique_ptr<StsProvider> sts_provider, support::Clock& clock);

  // The cached credentials while they are valid for more than 300 s, else the source's (stored, INFO
  // "Updated AWS S3 credentials cache for bucket: <bucket>"). A source error is returned and nothing stored.
  // A triggered `stop` ends the source's request in flight.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials(std::stop_token stop = {}) const;

  // Signing keys from get_credentials; a failure reads "Failed to get STS credentials: " + its display text.
  [[nodiscard]] std::expected<s3::SigningCredentials, std::string> provide_credentials() const override;

  // Empties the cache and the source's own, so the next get_credentials asks the service.
  void forget_cached() const;

  // `CustomCredentialsProvider { sts_provider: "<StsProvider>", cached_credentials: "<cached>" }`, always.
  [[nodiscard]] std::string debug() const;

 private:
  struct Shared {
    std::shared_mutex sts_mutex;
    std::unique_ptr<StsProvider> sts_provider;
    std::shared_mutex cache_mutex;
    std::optional<StsCredentials> cached;
  };
  std::shared_ptr<Shared> shared_;
  support::Clock* clock_;
};

class AwsS3Provider final : public StorageProvider {
 public:
  // Takes the STS source over; both caches start empty. Cannot fail.
  explicit AwsS3Provider(std::unique_ptr<StsProvider> sts_provider, AwsS3Options options = {});

  // A copy sharing the credentials provider (source and cache), the provider-level cache and the connection
  // pool.
  [[nodiscard]] std::unique_ptr<StorageProvider> clone_box() const override;

  [[nodiscard]] std::expected<std::string, CommandError> initiate_multipart_upload(
      std::string_view key, const std::optional<std::string>& content_type, const ObjectMetadataMap* metadata,
      std::stop_token stop = {}) const override;
  // The ETag as S3 wrote it, quotes kept.
  [[nodiscard]] std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      std::stop_token stop = {}) const override;
  // With the payload hash taken from `digests.sha256` when it is there.
  [[nodiscard]] std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      const PartDigests& digests, std::stop_token stop = {}) const override;
  [[nodiscard]] bool signs_part_sha256() const override { return true; }
  // Parts are sent in the order given. A reply without ETag is a success with an empty ETag (WARN line).
  [[nodiscard]] std::expected<std::string, CommandError> complete_multipart_upload(
      std::string_view key, std::string_view upload_id, std::vector<CompletedPart> parts,
      std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<void, CommandError> abort_multipart_upload(
      std::string_view key, std::string_view upload_id, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<PartListing, CommandError> list_parts(
      std::string_view key, std::string_view upload_id, std::optional<std::uint32_t> max_parts,
      std::optional<std::uint32_t> part_number_marker, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<std::vector<OpenUpload>, CommandError> list_multipart_uploads(
      std::string_view prefix, std::stop_token stop = {}) const override;
  // The ETag without its surrounding quotes; Upload "No ETag returned" when the reply has none.
  [[nodiscard]] std::expected<std::string, CommandError> put_object(
      std::string_view key, SharedBytes bytes, const std::optional<std::string>& content_type,
      const ObjectMetadataMap* metadata, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<ObjectMetadata, CommandError> head_object(
      std::string_view key, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<void, CommandError> delete_object(std::string_view key,
                                                                std::stop_token stop = {}) const override;
  // GET, PUT or DELETE of the object, Signature V4 query authentication with the session token in the query.
  // Config "Invalid presigning config: <reason>" above 604,800 s (checked first), Config "POST method not
  // supported for presigned URLs" for POST.
  [[nodiscard]] std::expected<std::string, CommandError> presigned_url(std::string_view key,
                                                                       std::uint64_t expires_in,
                                                                       PresignMethod method) const override;
  [[nodiscard]] std::string_view name() const override { return "aws_s3"; }
  // CustomCredentialsProvider::get_credentials; the provider-level cache is neither read nor filled.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials() const override;

  // --- The frame's steps, public for their tests. ---

  // The provider-level cache while valid for more than 300 s, else the credentials provider's (stored, INFO
  // "Updated AWS S3 credentials cache for bucket: <bucket>"); its error unchanged, nothing stored.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_cached_credentials(
      std::stop_token stop = {}) const;
  // After the store rejected the credentials: empties every cache level (the provider-level cache, the
  // credentials provider's and the STS source's), then fills them from the service's answer.
  [[nodiscard]] std::expected<void, CommandError> refresh_credentials(std::stop_token stop = {}) const;
  // A new client for the credentials' region, signing with the shared credentials provider.
  [[nodiscard]] s3::S3Client get_client(const StsCredentials& credentials) const;
  [[nodiscard]] const CustomCredentialsProvider& credentials_provider() const {
    return *credentials_provider_;
  }

 private:
  AwsS3Provider(const AwsS3Provider& other, int);
  template <class Attempt>
  auto run_frame(Attempt&& attempt, std::stop_token stop) const
      -> decltype(attempt(std::declval<const s3::S3Client&>(), std::declval<const std::string&>()));
  // run_frame with the request's stop token, which also ends a credential request in flight.
  struct Frame {
    const AwsS3Provider& provider;
    std::stop_token stop;
    template <class Attempt>
    auto operator()(Attempt&& attempt) const
        -> decltype(attempt(std::declval<const s3::S3Client&>(), std::declval<const std::string&>()));
  };
  [[nodiscard]] Frame frame(std::stop_token stop) const { return Frame{*this, std::move(stop)}; }

  struct Cache {
    std::shared_mutex mutex;
    std::optional<StsCredentials> credentials;
  };
  std::shared_ptr<CustomCredentialsProvider> credentials_provider_;
  std::shared_ptr<Cache> credential_cache_;
  support::http::Client http_;
  AwsS3Options options_;
};

// Auth: true. Network: true when the text holds "401", "403", "SignatureDoesNotMatch", "InvalidAccessKeyId"
// or "SecurityTokenExpired". Every other variant (StsToken and StsTokenExpired included): false.
[[nodiscard]] bool is_s3_auth_error(const CommandError& error);

// The CommandError of a failed S3 request: logs ERROR "AWS S3 error details: <debug>", builds the detail text
// ("Request construction error: …", "Request timeout", "Network error: …", "Response error: …",
// "Service error: …") and classifies it by the first matching marker (NoSuchBucket, NoSuchKey, 403/Forbidden,
// 401/Unauthorized, SecurityTokenExpired, InvalidSecurityToken, InvalidObjectName/InvalidKey, EntityTooLarge,
// EntityTooSmall, InvalidPart, NoSuchUpload), else Network "AWS S3 error: " + detail.
[[nodiscard]] CommandError map_s3_error(const s3::S3Failure& failure);

}  // namespace tessora::upload
