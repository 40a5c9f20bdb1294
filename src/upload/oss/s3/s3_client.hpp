// The small Amazon S3 client the storage provider relies on: the eight object and multipart operations and
// presigning, signed with Signature V4 (session token signed, payload hash of the in-memory body), over the
// shared libcurl client, with the standard retry of transient failures.
//
// Owns request building, signing at send time, reply reading and the failure kinds with their texts. It does
// not map failures to `CommandError` or refresh credentials (the provider does) and never logs: failures
// carry no Authorization header, session token or the service's echo of what it signed.
//
// Thread safety: a client is immutable after construction and may be used from several threads at once; it
// asks its credentials provider at every signing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "support/http.hpp"
#include "support/time.hpp"
#include "upload/oss/s3/sigv4.hpp"
#include "upload/oss/s3/xml.hpp"

namespace tessora::upload::s3 {

// Where the client gets the keys that sign a request, asked at every signing. A failure text becomes a
// request-construction failure.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  [[nodiscard]] virtual std::expected<SigningCredentials, std::string> provide_credentials() const = 0;
};

enum class FailureKind {
  Construction,  // building or signing the request failed (credentials, bad names, bad header values)
  Timeout,       // a time limit ran out
  Dispatch,      // no reply: connection failure, reset, cancellation
  Response,      // the reply could not be read or understood
  Service,       // S3 answered with an error
};

struct ServiceError {
  int status = 0;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
};

struct S3Failure {
  FailureKind kind = FailureKind::Dispatch;
  std::string detail;    // the cause, for non-service failures (no secrets)
  ServiceError service;  // for Service
  std::string display;   // for Service: the operation's text ("NoSuchUpload: ...", "unhandled error (X)")

  // The whole failure, e.g. `ServiceError { status: 404, code: Some("NoSuchKey"), ... }` or
  // `DispatchFailure("error sending request ...")`.
  [[nodiscard]] std::string debug() const;
  // The detail in its debug form: `"text"` quoted like a debug string.
  [[nodiscard]] std::string detail_debug() const;
  // "failed to construct request", "request has timed out", "dispatch failure", "response error",
  // "service error".
  [[nodiscard]] std::string_view kind_text() const;
};

struct RetryPolicy {
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds base_delay{1000};  // full jitter over base * 2^(attempt-1)
  std::chrono::milliseconds max_delay{20000};
};

struct ClientConfig {
  std::string region;
  std::shared_ptr<const CredentialsProvider> credentials;
  support::http::Client http;  // the pool; shared by every client of one provider
  RetryPolicy retry;
  std::optional<std::chrono::milliseconds> timeout;  // whole request; none by default
  std::chrono::milliseconds connect_timeout{3100};
  // A request that moves no byte for this long fails as Timeout (a transient failure); none: no such limit.
  std::optional<std::chrono::seconds> stall_timeout;
  support::Clock* clock = &support::system_clock();        // signing time
  support::Sleeper* sleeper = &support::thread_sleeper();  // back-off waits
};

using UserMetadata = std::map<std::string, std::string>;

struct CreateMultipartUploadOutput {
  std::optional<std::string> upload_id;
};
struct EtagOutput {
  std::optional<std::string> etag;  // as the service wrote it (quotes kept)
};
struct HeadObjectOutput {
  std::optional<std::int64_t> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<support::UtcTime> last_modified;
  UserMetadata metadata;  // names lower case, without "x-amz-meta-"
};

enum class PresignOperation { GetObject, PutObject, DeleteObject };

// The validity of a presigned URL: 0 to 604,800 s (one week) inclusive.
class PresigningConfig {
 public:
  // Fails with "`expires_in` must be no longer than one week" above one week.
  [[nodiscard]] static std::expected<PresigningConfig, std::string> expires_in(std::uint64_t seconds);
  [[nodiscard]] std::uint64_t seconds() const { return seconds_; }

 private:
  explicit PresigningConfig(std::uint64_t seconds) : seconds_(seconds) {}
  std::uint64_t seconds_;
};

class S3Client {
 public:
  explicit S3Client(ClientConfig config);

  [[nodiscard]] std::expected<CreateMultipartUploadOutput, S3Failure> create_multipart_upload(
      std::string_view bucket, std::string_view key, const std::optional<std::string>& content_type,
      const UserMetadata* metadata, std::stop_token stop = {}) const;

  // REQUIRES: `body` stays alive until the call returns.
  // `payload_hash`: the body's SHA-256 as lower-case hex when the caller has it; empty: computed here.
  [[nodiscard]] std::expected<EtagOutput, S3Failure> upload_part(
      std::string_view bucket, std::string_view key, std::string_view upload_id, std::int32_t part_number,
      std::span<const std::uint8_t> body, std::stop_token stop = {},
      std::string_view payload_hash = {}) const;

  // A 200 reply holding an <Error> document is a Service failure.
  [[nodiscard]] std::expected<EtagOutput, S3Failure> complete_multipart_upload(
      std::string_view bucket, std::string_view key, std::string_view upload_id,
      std::span<const CompletedPartEntry> parts, std::stop_token stop = {}) const;

  [[nodiscard]] std::expected<void, S3Failure> abort_multipart_upload(std::string_view bucket,
                                                                      std::string_view key,
                                                                      std::string_view upload_id,
                                                                      std::stop_token stop = {}) const;

  // One page of the multipart uploads whose key starts with `prefix`, from the markers when given.
  [[nodiscard]] std::expected<ListUploadsReply, S3Failure> list_multipart_uploads(
      std::string_view bucket, std::string_view prefix, std::optional<std::string> key_marker,
      std::optional<std::string> upload_id_marker, std::stop_token stop = {}) const;

  [[nodiscard]] std::expected<ListPartsReply, S3Failure> list_parts(
      std::string_view bucket, std::string_view key, std::string_view upload_id,
      std::optional<std::int32_t> max_parts, std::optional<std::string> part_number_marker,
      std::stop_token stop = {}) const;

  // REQUIRES: `body` stays alive until the call returns.
  [[nodiscard]] std::expected<EtagOutput, S3Failure> put_object(
      std::string_view bucket, std::string_view key, std::span<const std::uint8_t> body,
      const std::optional<std::string>& content_type, const UserMetadata* metadata,
      std::stop_token stop = {}) const;

  [[nodiscard]] std::expected<HeadObjectOutput, S3Failure> head_object(std::string_view bucket,
                                                                       std::string_view key,
                                                                       std::stop_token stop = {}) const;

  [[nodiscard]] std::expected<void, S3Failure> delete_object(std::string_view bucket, std::string_view key,
                                                             std::stop_token stop = {}) const;

  // The presigned URL of the operation; sends nothing.
  [[nodiscard]] std::expected<std::string, S3Failure> presign(PresignOperation operation,
                                                              std::string_view bucket, std::string_view key,
                                                              const PresigningConfig& config) const;

  [[nodiscard]] const ClientConfig& config() const { return config_; }

 private:
  struct Prepared;
  [[nodiscard]] std::expected<support::http::Response, S3Failure> send(const Prepared& request,
                                                                       std::stop_token stop) const;

  ClientConfig config_;
};

// Reads an IMF-fixdate ("Tue, 15 Dec 2026 03:47:23 GMT").
[[nodiscard]] std::optional<support::UtcTime> parse_http_date(std::string_view text);

}  // namespace tessora::upload::s3
