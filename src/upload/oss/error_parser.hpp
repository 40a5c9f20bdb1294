// Failed OSS replies turned into `CommandError`s: the XML error record `OssError`, `check_oss_error` with its
// code table and status rules, the fallback text of an unrecognised reply, the test that decides whether a
// failure calls for a credential refresh, and the redaction of error bodies before they are logged or kept.
//
// Owns classification only; retries and refreshes are aliyun.hpp's. `check_oss_error` writes one ERROR line
// (target "sync_lib::upload::oss::aliyun") with the body it was given: callers pass the redacted body.
// Thread safety: pure apart from that log line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/task/error.hpp"

namespace tessora::upload {

struct OssError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::string> host_id;
  std::optional<std::string> oss_access_key_id;

  // Reads the root element's children Code and Message (required), RequestId, HostId, OSSAccessKeyId;
  // others are skipped. Fails with "missing field `Code`", "duplicate field `Code`" or the XML reader's text.
  [[nodiscard]] static std::expected<OssError, std::string> deserialize(std::string_view body);
};

// The error a failed reply (status outside 200-299) stands for, or nullopt when neither a code nor a status
// rule recognises it.
[[nodiscard]] std::optional<CommandError> check_oss_error(std::uint16_t status, std::string_view body);

// check_oss_error, else Network "HTTP " + "403 Forbidden" + ": " + body.
[[nodiscard]] CommandError oss_reply_error(std::uint16_t status, std::string_view body);

// True for Auth, StsToken, StsTokenExpired, and Network texts holding "401", "403", "SignatureDoesNotMatch",
// "InvalidAccessKeyId" or "SecurityTokenExpired".
[[nodiscard]] bool is_auth_error(const CommandError& error);

// The body with the contents of StringToSign, StringToSignBytes and SignatureProvided elements removed and
// every occurrence of each non-empty `secrets` text replaced by "***". OSS echoes the string to sign, which
// holds the security token, in its error bodies.
[[nodiscard]] std::string redact_oss_body(std::string_view body,
                                          const std::vector<std::string_view>& secrets);

}  // namespace tessora::upload
