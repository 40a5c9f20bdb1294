// The object-store seam of the upload core: `StorageProvider` (one per upload run, Alibaba Cloud OSS or
// Amazon S3) and the small records that travel through it.
//
// Owns only the interface and its records; the implementations live beside it (aliyun.hpp, the S3
// provider) and are chosen by provider_factory.hpp. Nothing here sends a request.
//
// Calling model: every operation but `clone_box` and `name` blocks the calling thread until the store has
// answered (run it on the blocking pool) and returns its value or a `CommandError`; none throws. A triggered
// `stop` token ends a waiting operation early with the error of a cancelled request.
// Thread safety: one provider object serves all concurrent part uploads of its run; every operation may be
// called from several threads at once. Copies made by `clone_box` share what each implementation says.
#pragma once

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

#include "support/crypto.hpp"
#include "support/mapped_allocator.hpp"
#include "support/time.hpp"
#include "upload/oss/sts/sts_provider.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload {

// Bytes of a part or object. Their pages are mapped for the buffer alone and given back when it goes; a
// buffer made with a size only is not zeroed (it is for a read to fill).
using Bytes = std::vector<std::uint8_t, support::UninitMappedAllocator<std::uint8_t>>;
// Bytes shared immutably between the caller and every attempt of a request.
using SharedBytes = std::shared_ptr<const Bytes>;

// User metadata of an object: name -> value (names are sent lower-cased behind "x-oss-meta-" /
// "x-amz-meta-").
using ObjectMetadataMap = std::map<std::string, std::string>;

// The digests of a part body, made by the caller in the pass that read it: MD5 always (OSS sends it as
// Content-MD5), SHA-256 when the provider signs it (`signs_part_sha256`).
using PartDigests = support::BodyDigests;

struct UploadedPart {
  std::string etag;  // as the implementation returns it (OSS: without surrounding quotes)
  std::uint64_t size = 0;
  std::uint32_t part_number = 0;
  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

struct CompletedPart {
  std::string etag;
  std::uint32_t part_number = 0;
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

struct PartInfo {
  std::uint32_t part_number = 0;
  std::string etag;
  std::uint64_t size = 0;
  support::UtcTime last_modified{};
  friend bool operator==(const PartInfo&, const PartInfo&) = default;
};

struct PartListing {
  std::vector<PartInfo> parts;  // ascending part number
  std::optional<std::uint32_t> next_part_number_marker;
  std::uint32_t max_parts = 1000;  // the max_parts argument, or 1000 when it was absent
  bool is_truncated = false;
};

struct ObjectMetadata {
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<support::UtcTime> last_modified;
  ObjectMetadataMap metadata;
};

// A multipart upload open at the store.
struct OpenUpload {
  std::string key;
  std::string upload_id;
  friend bool operator==(const OpenUpload&, const OpenUpload&) = default;
};

enum class PresignMethod : std::uint8_t { Get, Put, Post, Delete };

// "GET", "PUT", "POST", "DELETE".
[[nodiscard]] std::string_view method_text(PresignMethod method);

class StorageProvider {
 public:
  StorageProvider() = default;
  StorageProvider(const StorageProvider&) = delete;
  StorageProvider& operator=(const StorageProvider&) = delete;
  virtual ~StorageProvider() = default;

  // A new provider of the same kind reaching the same store; what it shares (credential cache, connection
  // pool, locks) is stated by the implementation. Cannot fail.
  [[nodiscard]] virtual std::unique_ptr<StorageProvider> clone_box() const = 0;

  // Starts a multipart upload of `key`; returns the store's upload id.
  [[nodiscard]] virtual std::expected<std::string, CommandError> initiate_multipart_upload(
      std::string_view key, const std::optional<std::string>& content_type, const ObjectMetadataMap* metadata,
      std::stop_token stop = {}) const = 0;

  // Sends one part (part_number from 1). An empty `etag` in the result is the caller's failure to judge.
  // REQUIRES: `bytes` is not null.
  [[nodiscard]] virtual std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      std::stop_token stop = {}) const = 0;
  // The same with the body's digests given, so that the provider does not hash the body again; a digest the
  // provider needs and `digests` lacks is computed here.
  // REQUIRES: `bytes` is not null; `digests` are those of `*bytes`.
  [[nodiscard]] virtual std::expected<UploadedPart, CommandError> upload_part(
      std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
      const PartDigests& digests, std::stop_token stop = {}) const = 0;
  // Whether upload_part signs the SHA-256 of the body (then worth computing with the MD5).
  [[nodiscard]] virtual bool signs_part_sha256() const = 0;

  // Assembles the object from `parts` (given in ascending part number); returns its ETag (OSS: the object
  // URL when the reply names none).
  [[nodiscard]] virtual std::expected<std::string, CommandError> complete_multipart_upload(
      std::string_view key, std::string_view upload_id, std::vector<CompletedPart> parts,
      std::stop_token stop = {}) const = 0;

  [[nodiscard]] virtual std::expected<void, CommandError> abort_multipart_upload(
      std::string_view key, std::string_view upload_id, std::stop_token stop = {}) const = 0;

  // One page of the parts uploaded so far; the caller follows `next_part_number_marker` itself.
  [[nodiscard]] virtual std::expected<PartListing, CommandError> list_parts(
      std::string_view key, std::string_view upload_id, std::optional<std::uint32_t> max_parts,
      std::optional<std::uint32_t> part_number_marker, std::stop_token stop = {}) const = 0;

  // The multipart uploads open at the store whose key starts with `prefix` (ListMultipartUploads, every
  // page), in the store's order.
  [[nodiscard]] virtual std::expected<std::vector<OpenUpload>, CommandError> list_multipart_uploads(
      std::string_view prefix, std::stop_token stop = {}) const = 0;

  // Stores the whole object in one request; returns its ETag (may be empty).
  // REQUIRES: `bytes` is not null.
  [[nodiscard]] virtual std::expected<std::string, CommandError> put_object(
      std::string_view key, SharedBytes bytes, const std::optional<std::string>& content_type,
      const ObjectMetadataMap* metadata, std::stop_token stop = {}) const = 0;

  [[nodiscard]] virtual std::expected<ObjectMetadata, CommandError> head_object(
      std::string_view key, std::stop_token stop = {}) const = 0;

  [[nodiscard]] virtual std::expected<void, CommandError> delete_object(std::string_view key,
                                                                        std::stop_token stop = {}) const = 0;

  // A URL that lets its holder perform `method` on `key` until now + `expires_in` seconds. Sends nothing.
  // The URL carries temporary credentials: callers must never log or show it.
  [[nodiscard]] virtual std::expected<std::string, CommandError> presigned_url(
      std::string_view key, std::uint64_t expires_in, PresignMethod method) const = 0;

  // "aliyun_oss" or "aws_s3".
  [[nodiscard]] virtual std::string_view name() const = 0;

  // The credentials as the provider's STS chain gives them now (the uploader reads only `bucket`).
  [[nodiscard]] virtual std::expected<StsCredentials, CommandError> get_credentials() const = 0;
};

}  // namespace tessora::upload
