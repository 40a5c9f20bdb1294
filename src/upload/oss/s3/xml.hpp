// The XML of S3 replies and of the CompleteMultipartUpload body, over pugixml.
//
// Owns only reading and writing these documents; what a reply means for an operation is s3_client's. Error
// bodies are read for their Code, Message and RequestId only: the other elements (the service's echo of the
// string to sign and canonical request among them) are never kept. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"

namespace tessora::upload::s3 {

struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
};

// The <Error> document, or nullopt when `body` is not one (empty, not XML, another root element).
[[nodiscard]] std::optional<ErrorBody> read_error_body(std::string_view body);

// UploadId of an <InitiateMultipartUploadResult> (absent when the element is missing). Fails with a reason
// when the body is not that document.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_upload_id(std::string_view body);

// The reply of CompleteMultipartUpload, which may be an <Error> document although the status is 200.
struct CompleteReply {
  std::optional<std::string> etag;
  std::optional<ErrorBody> error;
};
[[nodiscard]] std::expected<CompleteReply, std::string> read_complete_reply(std::string_view body);

struct ListedPart {
  std::optional<std::int32_t> part_number;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<support::UtcTime> last_modified;
};
struct ListPartsReply {
  std::vector<ListedPart> parts;  // reply order
  std::optional<std::string> next_part_number_marker;
  std::optional<bool> is_truncated;
};
// A <ListPartsResult>; fails with a reason when a number, flag or time does not read.
[[nodiscard]] std::expected<ListPartsReply, std::string> read_list_parts(std::string_view body);

struct ListedUpload {
  std::string key;
  std::string upload_id;
};
struct ListUploadsReply {
  std::vector<ListedUpload> uploads;  // reply order
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_upload_id_marker;
  bool is_truncated = false;
};
// A <ListMultipartUploadsResult> (S3 and OSS write the same one); fails with a reason when it does not read.
[[nodiscard]] std::expected<ListUploadsReply, std::string> read_list_uploads(std::string_view body);

struct CompletedPartEntry {
  std::string etag;
  std::int32_t part_number = 0;
};
// <CompleteMultipartUpload xmlns=...><Part><ETag>..</ETag><PartNumber>n</PartNumber></Part>...</...> with the
// parts in the order given (texts escaped).
[[nodiscard]] std::string complete_body(std::span<const CompletedPartEntry> parts);

}  // namespace tessora::upload::s3
