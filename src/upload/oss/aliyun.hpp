// `AliyunOssProvider`: the StorageProvider for Alibaba Cloud OSS over its REST API with header signature V1.
//
// Owns the provider-level credential cache, object addresses, request signing, the request path
// (`make_request`: up to 3 attempts, each signed afresh with the credentials current at that moment, then one
// forced credential refresh and up to 3 more after an authentication-type failure) and the OSS operations.
// Classification of failed replies is error_parser.hpp's; the string to sign is oss_signature.hpp's.
//
// Addressing: an STS endpoint "http(s)://host[:port]" gives "<scheme>://<bucket>.host[:port]/<encoded key>";
// any other endpoint gives "https://<bucket>.oss-<region>.<kOssEndpointDomain>/<encoded key>". Tests point
// the provider at a loopback store through the endpoint ("http://localhost:<port>").
// Secrets: credentials, signed strings, presigned URLs and unredacted error bodies never reach a log line or
// an error text. Thread safety: all operations may run concurrently on one provider and its copies.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "support/clock.hpp"
#include "support/http.hpp"
#include "upload/oss/oss_signature.hpp"
#include "upload/oss/retry.hpp"
#include "upload/oss/stall_limit.hpp"
#include "upload/oss/storage_provider.hpp"

namespace tessora::upload {

// Time seams of a provider. REQUIRES: both outlive the provider and its copies.
struct ProviderClocks {
  support::Clock* clock = &support::system_clock();
  support::Sleeper* sleeper = &support::thread_sleeper();
  // Every request fails as a network error when it moves no byte for this long (see stall_limit.hpp).
  std::chrono::seconds stall_timeout = storage_stall_limit();
};

// The providers' HTTP client: 30 s to connect, idle connections dropped after 90 s, no limit on a whole
// request (each request carries the stall limit instead, so a slow link still finishes a part). Every copy
// shares one connection pool, so the providers of successive upload runs reuse connections.
[[nodiscard]] support::http::Client make_oss_http_client();

class AliyunOssProvider final : public StorageProvider {
 public:
  // Takes the STS source over. Cannot fail with the current HTTP client (kept fallible for the factory).
  [[nodiscard]] static std::expected<std::unique_ptr<AliyunOssProvider>, CommandError> create(
      std::unique_ptr<StsProvider> sts_provider, ProviderClocks clocks = {}, RetryConfig retry_config = {});

  // A copy sharing the HTTP client, the credential cache and the retry settings, holding a clone_box of the
  // STS source (for a CachedStsProvider: a new, empty cache of its own).
  [[nodiscard]] std::unique_ptr<StorageProvider> clone_box() const override;

  [[nodiscard]] std::expected<std::string, CommandError> initiate_multipart_upload(
      std::string_view key, const std::optional<std::string>& content_type, const ObjectMetadataMap* metadata,
      std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      std::stop_token stop = {}) const override;
  // With Content-MD5 taken from `digests.md5`.
  [[nodiscard]] std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      const PartDigests& digests, std::stop_token stop = {}) const override;
  [[nodiscard]] bool signs_part_sha256() const override { return false; }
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
  [[nodiscard]] std::expected<std::string, CommandError> put_object(
      std::string_view key, SharedBytes bytes, const std::optional<std::string>& content_type,
      const ObjectMetadataMap* metadata, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<ObjectMetadata, CommandError> head_object(
      std::string_view key, std::stop_token stop = {}) const override;
  [[nodiscard]] std::expected<void, CommandError> delete_object(std::string_view key,
                                                                std::stop_token stop = {}) const override;
  // Object URL + "?OSSAccessKeyId=…&Expires=…&Signature=…&security-token=…", the token signed as a
  // sub-resource ("/" + bucket + "/" + key + "?security-token=" + token).
  [[nodiscard]] std::expected<std::string, CommandError> presigned_url(std::string_view key,
                                                                       std::uint64_t expires_in,
                                                                       PresignMethod method) const override;
  [[nodiscard]] std::string_view name() const override { return "aliyun_oss"; }
  // Asks the STS source directly; the provider-level cache is neither read nor filled.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials() const override;

  // --- The request path, public for its tests. ---

  // The cached credentials while valid (now + 300 s before expiration), else the STS source's, stored (INFO
  // "Updated OSS credentials cache for bucket: <bucket>"). A source error is returned and the cache kept.
  // A triggered `stop` ends the source's request in flight.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_cached_credentials(
      std::stop_token stop = {}) const;
  // Host part + "/" + encode_object_key(key). Refuses (Config) a bucket or region that cannot form a host
  // name label before anything is sent.
  [[nodiscard]] std::expected<std::string, CommandError> object_url(std::string_view key,
                                                                    std::stop_token stop = {}) const;
  // Sets "x-oss-security-token"; Auth "Invalid security token: failed to parse header value" for a token
  // that is not a valid header value (the map is then unchanged).
  [[nodiscard]] std::expected<void, CommandError> add_security_token_header(HeaderMap& headers) const;
  // "OSS " + access key id + ":" + signature over the current credentials.
  [[nodiscard]] std::expected<std::string, CommandError> sign_oss_v1(
      std::string_view verb, std::string_view resource, const HeaderMap& headers,
      std::optional<std::int64_t> expiry) const;
  // Token header, then "authorization" over the map including it.
  [[nodiscard]] std::expected<HeaderMap, CommandError> sign_request(std::string_view verb,
                                                                    std::string_view resource,
                                                                    HeaderMap headers) const;
  // Sends `headers` (unsigned: every attempt signs a copy afresh) to `url`; the reply of a 2xx status or the
  // classified error after the retries and the one refresh described at the top.
  [[nodiscard]] std::expected<support::http::Response, CommandError> make_request(
      std::string_view verb, std::string_view url, const HeaderMap& headers,
      std::optional<std::span<const std::uint8_t>> body, std::string_view resource, std::stop_token stop,
      bool once_without_stall = false) const;

 private:
  struct Shared {
    RetryConfig retry_config;
    support::http::Client client;
    ProviderClocks clocks;
    mutable std::shared_mutex mutex;
    std::optional<StsCredentials> cached_credentials;
    std::optional<support::UtcTime> last_refresh;
  };

  AliyunOssProvider(std::shared_ptr<Shared> shared, std::unique_ptr<StsProvider> sts_provider);

  [[nodiscard]] std::expected<support::http::Response, CommandError> attempt(
      std::string_view verb, std::string_view url, const HeaderMap& headers,
      std::optional<std::span<const std::uint8_t>> body, std::string_view resource, std::stop_token stop,
      bool once_without_stall = false) const;
  [[nodiscard]] std::expected<void, CommandError> force_refresh_credentials(std::stop_token stop = {}) const;
  // The "date" header value for an operation (taken once per call).
  [[nodiscard]] std::string request_date() const;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<StsProvider> sts_provider_;
};

}  // namespace tessora::upload
