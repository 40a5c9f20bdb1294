// Reading the service's STS reply: the envelope `ApiResponse` {code, message, result, traceId, status} and
// the credential record in `result`, then the service's result codes.
//
// Owns the reply format and its error texts; it neither sends requests nor builds `StsCredentials` (the
// clients in sts_client.hpp do). Pure functions: no state, no log, no output. The error texts never contain
// the reply body, which can hold the temporary credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload {

// Which record the reply's `result` is read as; the two differ only in the name their errors cite.
enum class StsRecordKind : std::uint8_t { Aliyun, AwsS3 };

// "AliyunStsResponse" / "AwsS3StsResponse".
[[nodiscard]] std::string_view record_name(StsRecordKind kind);

// The seven fields of the reply's `result`, all required strings (`key` is read and never used).
struct StsRecord {
  std::string bucket;
  std::string sts_access_security_token;
  std::string sts_end_point;
  std::string sts_region;
  std::string sts_access_key_id;
  std::string sts_access_key_secret;
  std::string key;
  friend bool operator==(const StsRecord&, const StsRecord&) = default;
};

struct ApiResponse {
  std::int32_t code = 0;
  std::string message;
  std::optional<StsRecord> result;
  std::optional<std::string> trace_id;
  std::optional<std::int32_t> status;
};

// Reads `code`: a JSON string holding a decimal 32-bit integer (optional single sign, digits only) or a JSON
// integer (reduced to its low 32 bits). Anything else fails with the invalid-type error expecting "a string
// or integer representing a code".
[[nodiscard]] std::expected<std::int32_t, json::Error> deserialize_sts_code(const json::Value& value);

// Reads the whole text as one envelope (object or 5-element array form); only white space may follow.
[[nodiscard]] std::expected<ApiResponse, json::Error> read_api_response(std::string_view text,
                                                                        StsRecordKind kind);

// The envelope read and judged:
//   unreadable        -> Network "Failed to parse STS response JSON: " + reader error (never the body)
//   code 0, result    -> the record
//   code 0, no result -> Network "STS API response missing result data"
//   code 100003       -> Auth "Authentication failed: " + message + ". Please check your user credentials in
//                        the store."
//   other codes       -> Network "STS API returned error code " + code + ": " + message
// The message is redacted first (support/redact.hpp) of `secrets`, of the reply's own record, if any, and of
// anything shaped like a key id, secret or token.
// The service's code for a sign-in it refuses (an expired or revoked token).
inline constexpr std::int32_t kSignInRejectedCode = 100003;
inline constexpr std::string_view kSignInRejectedHint = ". Please check your user credentials in the store.";

// True for the error of a credential fetch that the service answered with kSignInRejectedCode, also when
// a provider has put a prefix of its own before the text.
[[nodiscard]] bool is_sign_in_rejected(const CommandError& error);

[[nodiscard]] std::expected<StsRecord, CommandError> parse_sts_response(
    std::string_view body, StsRecordKind kind, std::span<const std::string_view> secrets = {});

}  // namespace tessora::upload
