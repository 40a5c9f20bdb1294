/*
 * Sorts a failed reply into a CommandError whose kind and text later decide whether is_auth_error
 * reports an authentication failure. check_oss_error tries the code in the XML body first and then
 * falls back to rules on the status and body text; oss_reply_error wraps what neither recognises
 * as a Network error. redact_oss_body has to run before these, since the body is logged and can be
 * copied into the error.
 */
#include "upload/oss/error_parser.hpp"

#include <pugixml.hpp>

#include <array>
#include <cctype>

#include "support/http.hpp"
#include "support/log.hpp"

namespace tessora::upload {
namespace {

constexpr std::string_view kTarget = "sync_lib::upload::oss::aliyun";
constexpr std::string_view kSignatureExplanation =
    "This could be due to: 1) Expired STS token, 2) Incorrect signature algorithm, 3) Time synchronization "
    "issues, "
    "4) Character encoding problems in file names";

// Text between the first `open` and the first `close`, when both exist in that order and it is not empty.
std::optional<std::string> between(std::string_view body, std::string_view open, std::string_view close) {
  const auto start = body.find(open);
  const auto end = body.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  // The first test also keeps end - from from wrapping around when the closing tag comes first.
  if (end < from || end == from) return std::nullopt;
  return std::string(body.substr(from, end - from));
}

// Whitespace may precede the XML declaration, while an Error tag counts anywhere, so a record
// without a declaration or behind other text still gets its code read.
bool looks_like_xml(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  return body.substr(i).starts_with("<?xml") || body.find("<Error>") != std::string_view::npos;
}

// The code is compared whole, so the order of these tests does not matter. The kind chosen here is
// what is_auth_error reads: AccessDenied becomes Auth and counts, while an unlisted code becomes
// Upload and does not.
CommandError from_code(const std::string& code, const std::string& message) {
  if (code == "SlowDown" || code == "InternalError" || code == "ServiceUnavailable") {
    return CommandError::network("Server error (" + code + "): " + message);
  }
  if (code == "NoSuchKey" || code == "NoSuchBucket" || code == "InvalidBucketName") {
    return CommandError::config("Configuration error (" + code + "): " + message);
  }
  if (code == "AccessDenied") return CommandError::auth("Authentication failed (" + code + "): " + message);
  if (code == "SignatureDoesNotMatch") {
    return CommandError::auth("Signature mismatch (" + code + "): " + message + ". " +
                              std::string(kSignatureExplanation));
  }
  if (code == "SecurityToken" || code == "InvalidAccessKeyId") {
    return CommandError::sts_token("STS authentication error (" + code + "): " + message);
  }
  if (code == "TokenExpired") return CommandError::sts_token_expired("Token expired: " + message);
  if (code == "SecurityTokenExpired") return CommandError::sts_token_expired("STS token expired: " + message);
  if (code == "InvalidSecurityToken") return CommandError::sts_token_expired("Invalid STS token: " + message);
  return CommandError::upload("OSS error (" + code + "): " + message);
}

bool contains(std::string_view body, std::string_view text) {
  return body.find(text) != std::string_view::npos;
}

}  // namespace

std::expected<OssError, std::string> OssError::deserialize(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return std::unexpected(std::string(parsed.description()));
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected(std::string("no root element"));

  OssError out;
  struct Field {
    std::string_view name;
    std::optional<std::string>* target;
  };
  // Held as optionals because an empty Code element is accepted here while a missing one must
  // fail; the plain strings in out could not tell the two apart.
  std::optional<std::string> code;
  std::optional<std::string> message;
  const std::array<Field, 5> fields = {Field{"Code", &code}, Field{"Message", &message},
                                       Field{"RequestId", &out.request_id}, Field{"HostId", &out.host_id},
                                       Field{"OSSAccessKeyId", &out.oss_access_key_id}};
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    for (const Field& f : fields) {
      if (f.name != child.name()) continue;
      // A repeated field rejects the whole record instead of letting the last value win;
      // check_oss_error then turns to its tag search, which reads the first one.
      if (f.target->has_value()) return std::unexpected("duplicate field `" + std::string(f.name) + "`");
      *f.target = std::string(child.text().get());
    }
  }
  if (!code) return std::unexpected(std::string("missing field `Code`"));
  if (!message) return std::unexpected(std::string("missing field `Message`"));
  out.code = std::move(*code);
  out.message = std::move(*message);
  return out;
}

std::optional<CommandError> check_oss_error(std::uint16_t status, std::string_view body) {
  log::error(kTarget, "check_oss_error response_text: {}", body);

  if (looks_like_xml(body)) {
    // An empty Code counts as no code, whichever way it was found.
    if (auto parsed = OssError::deserialize(body)) {
      if (!parsed->code.empty()) return from_code(parsed->code, parsed->message);
    } else if (auto code = between(body, "<Code>", "</Code>")) {
      // Reached only when deserialize failed, for instance on a cut-off body: Code SlowDown
      // without a closed Message becomes Network "Server error (SlowDown): Unknown error".
      return from_code(*code, between(body, "<Message>", "</Message>").value_or("Unknown error"));
    }
  }

  if (status == 401 && contains(body, "SecurityToken"))
    return CommandError::sts_token("STS token authentication failed");
  if (status == 403) {
    if (contains(body, "SignatureDoesNotMatch")) {
      return CommandError::auth("Signature mismatch: " + std::string(kSignatureExplanation));
    }
    // These come before the bare SecurityToken test below, since that text is part of both
    // SecurityTokenExpired and InvalidSecurityToken and would claim them as StsToken.
    if (contains(body, "SecurityTokenExpired") || contains(body, "InvalidSecurityToken") ||
        contains(body, "TokenExpired")) {
      return CommandError::sts_token_expired("STS token has expired or is invalid");
    }
    if (contains(body, "SecurityToken"))
      return CommandError::sts_token("STS token error: " + std::string(body));
  }
  return std::nullopt;
}

CommandError oss_reply_error(std::uint16_t status, std::string_view body) {
  if (auto error = check_oss_error(status, body)) return std::move(*error);
  // The status goes into the text because is_auth_error searches Network messages: an unrecognised
  // 403 starts with "HTTP 403 Forbidden" and so still counts as an authentication failure.
  return CommandError::network("HTTP " + support::http::status_text(status) + ": " + std::string(body));
}

bool is_auth_error(const CommandError& error) {
  switch (error.kind()) {
    case CommandError::Kind::Auth:
    case CommandError::Kind::StsToken:
    case CommandError::Kind::StsTokenExpired:
      return true;
    case CommandError::Kind::Network: {
      const std::string& m = error.message();
      for (std::string_view text :
           {"401", "403", "SignatureDoesNotMatch", "InvalidAccessKeyId", "SecurityTokenExpired"}) {
        if (contains(m, text)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string redact_oss_body(std::string_view body, const std::vector<std::string_view>& secrets) {
  std::string out(body);
  for (std::string_view element : {"StringToSign", "StringToSignBytes", "SignatureProvided"}) {
    // The closing bracket is part of the search text, so StringToSign does not match
    // StringToSignBytes; the tags themselves stay in the output.
    const std::string open = "<" + std::string(element) + ">";
    const std::string close = "</" + std::string(element) + ">";
    std::size_t from = 0;
    while (true) {
      const auto start = out.find(open, from);
      if (start == std::string::npos) break;
      const auto inner = start + open.size();
      auto end = out.find(close, inner);
      if (end == std::string::npos) end = out.size();  // an unclosed element loses everything after it
      out.replace(inner, end - inner, "[redacted]");
      // 10 is the length of "[redacted]", so the next search resumes at the closing tag.
      from = inner + 10;
    }
  }
  for (std::string_view secret : secrets) {
    // An empty text is found at every position, so the loop below would insert "***" without end.
    if (secret.empty()) continue;
    std::size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), "***");
      // Stepping over the three stars keeps a secret made of stars from matching its own
      // replacement.
      at += 3;
    }
  }
  return out;
}

}  // namespace tessora::upload
