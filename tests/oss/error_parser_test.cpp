// Failed OSS replies: the code table, the status rules, the fallback text, the refresh test and redaction.
#include <gtest/gtest.h>

#include "support/log.hpp"
#include "upload/oss/error_parser.hpp"

namespace tessora::upload {
namespace {

// Follows a failed OSS reply from raw body to CommandError, taking the most specific evidence
// first. check_oss_error gets the status and body: an error code in the body decides whatever the
// status is, the status rules apply when there is no code, and nullopt means neither matched.
// oss_reply_error covers that last case with a network error made of the status text and the body.
// is_auth_error then judges a finished error by its kind and text, while redact_oss_body works on
// the raw body and has to leave it readable for check_oss_error.
std::string xml(std::string code, std::string message = "M") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>R</RequestId><HostId>H</HostId><Extra><Nested/></Extra></Error>";
}

// Both routes to a signature error end in this text: with a code it follows the service's message
// and a full stop, and through the status rules it follows "Signature mismatch: " directly.
const std::string kExplanation =
    "This could be due to: 1) Expired STS token, 2) Incorrect signature algorithm, 3) Time synchronization "
    "issues, 4) "
    "Character encoding problems in file names";

TEST(CheckOssErrorTest, EveryCodeOfTheTableMapsToItsVariantAndText) {
  using K = CommandError::Kind;
  struct Case {
    std::string code;
    K kind;
    std::string text;
  };
  // Codes are compared whole and with their case. SecurityToken and SecurityTokenExpired therefore
  // give different kinds, and the lower-case securitytokenexpired counts as an unknown code, which
  // becomes an Upload error just like EntityTooSmall.
  const std::vector<Case> cases = {
      {"SlowDown", K::Network, "Server error (SlowDown): M"},
      {"InternalError", K::Network, "Server error (InternalError): M"},
      {"ServiceUnavailable", K::Network, "Server error (ServiceUnavailable): M"},
      {"NoSuchKey", K::Config, "Configuration error (NoSuchKey): M"},
      {"NoSuchBucket", K::Config, "Configuration error (NoSuchBucket): M"},
      {"InvalidBucketName", K::Config, "Configuration error (InvalidBucketName): M"},
      {"AccessDenied", K::Auth, "Authentication failed (AccessDenied): M"},
      {"SignatureDoesNotMatch", K::Auth, "Signature mismatch (SignatureDoesNotMatch): M. " + kExplanation},
      {"SecurityToken", K::StsToken, "STS authentication error (SecurityToken): M"},
      {"InvalidAccessKeyId", K::StsToken, "STS authentication error (InvalidAccessKeyId): M"},
      {"TokenExpired", K::StsTokenExpired, "Token expired: M"},
      {"SecurityTokenExpired", K::StsTokenExpired, "STS token expired: M"},
      {"InvalidSecurityToken", K::StsTokenExpired, "Invalid STS token: M"},
      {"securitytokenexpired", K::Upload, "OSS error (securitytokenexpired): M"},
      {"EntityTooSmall", K::Upload, "OSS error (EntityTooSmall): M"},
  };
  for (const Case& c : cases) {
    // The status must make no difference once a code is present: the 15 cases with 5 statuses give
    // 75 checks, among them a SlowDown under 403 that stays a network error.
    for (std::uint16_t status : {400, 403, 404, 500, 503}) {
      auto error = check_oss_error(status, xml(c.code));
      // A fatal check, because the next line dereferences the optional.
      ASSERT_TRUE(error.has_value()) << c.code;
      EXPECT_EQ(*error, CommandError(c.kind, c.text)) << c.code << " " << status;
    }
  }
}

TEST(CheckOssErrorTest, UnreadableXmlFallsBackToTheTextSearch) {
  // The XML is well formed but has no Message, so the code still decides and "Unknown error"
  // stands in for the text.
  EXPECT_EQ(check_oss_error(400, "<Error><Code>NoSuchKey</Code></Error>"),
            CommandError::config("Configuration error (NoSuchKey): Unknown error"));
  // With two Code elements the first one wins; x is ignored.
  EXPECT_EQ(check_oss_error(400, "<Error><Code>SlowDown</Code><Message>busy</Message><Code>x</Code></Error>"),
            CommandError::network("Server error (SlowDown): busy"));
  // A Message without its closing tag counts as missing, so the partial text "unclosed" must not
  // show up in the error.
  EXPECT_EQ(check_oss_error(400, "<Error><Code>SlowDown</Code><Message>unclosed"),
            CommandError::network("Server error (SlowDown): Unknown error"));
  // An empty code is no code: the status rules decide.
  EXPECT_EQ(check_oss_error(500, xml("")), std::nullopt);
  // The Code is empty, so the 403 rule searches the whole body and finds the word inside Message.
  // The result has no code in brackets, unlike the text that a real code gives.
  EXPECT_EQ(check_oss_error(403, "<Error><Code></Code><Message>SignatureDoesNotMatch</Message></Error>"),
            CommandError::auth("Signature mismatch: " + kExplanation));
}

TEST(CheckOssErrorTest, StatusRulesApplyOnlyWithoutACode) {
  using K = CommandError::Kind;
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<CommandError> expected;
  };
  // For 401 the word SecurityToken is enough and the text stays the same, even for
  // SecurityTokenExpired. For 403 the expired and invalid names have to be tested before plain
  // SecurityToken, which they contain; otherwise they would end as StsToken. "SecurityToken
  // expired" with a space is not the expired name. A 500 gets no rule, whatever its body says.
  const std::vector<Case> cases = {
      {401, "SecurityToken expired", CommandError(K::StsToken, "STS token authentication failed")},
      {403, "SecurityToken expired", CommandError(K::StsToken, "STS token error: SecurityToken expired")},
      {403, "it is SecurityTokenExpired",
       CommandError(K::StsTokenExpired, "STS token has expired or is invalid")},
      {401, "it is SecurityTokenExpired", CommandError(K::StsToken, "STS token authentication failed")},
      {403, "InvalidSecurityToken", CommandError(K::StsTokenExpired, "STS token has expired or is invalid")},
      {403, "TokenExpired", CommandError(K::StsTokenExpired, "STS token has expired or is invalid")},
      {403, "SignatureDoesNotMatch", CommandError(K::Auth, "Signature mismatch: " + kExplanation)},
      {403, "", std::nullopt},
      {401, "denied", std::nullopt},
      {500, "SecurityToken", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_oss_error(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(CheckOssErrorTest, UnrecognisedRepliesFallBackToTheStatusText) {
  // An empty body still leaves the colon and space at the end of the text.
  EXPECT_EQ(oss_reply_error(403, ""), CommandError::network("HTTP 403 Forbidden: "));
  EXPECT_EQ(CommandError::network("HTTP 403 Forbidden: ").display(), "Network error: HTTP 403 Forbidden: ");
  EXPECT_EQ(oss_reply_error(500, "oops"), CommandError::network("HTTP 500 Internal Server Error: oops"));
  // 599 has no standard reason phrase, so a fixed placeholder fills its place.
  EXPECT_EQ(oss_reply_error(599, "x"), CommandError::network("HTTP 599 <unknown status code>: x"));
}

TEST(CheckOssErrorTest, EveryFailedReplyIsLoggedOnceAtError) {
  // The sink has to exist before the calls whose records it collects.
  log::CaptureSink capture;
  (void)check_oss_error(403, xml("SlowDown"));
  (void)check_oss_error(500, "plain");
  const auto records = capture.records();
  // Two calls give two records, although the first body holds a known code and the second nothing
  // usable: logging does not depend on the outcome. The check is fatal because records[1] is read
  // next.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].target, "sync_lib::upload::oss::aliyun");
  EXPECT_EQ(records[1].message, "check_oss_error response_text: plain");
}

TEST(IsAuthErrorTest, AuthKindsAndNetworkTextsWithAuthWordsCallForARefresh) {
  using K = CommandError::Kind;
  // The three auth kinds count whatever their text, even an empty one. A network error counts when
  // its text merely contains one of the words or numbers, so "7403x" matches through 403. Other
  // kinds never count through their text, as the upload, config and serialization rows show.
  const std::vector<std::pair<CommandError, bool>> cases = {
      {CommandError(K::Auth, "x"), true},
      {CommandError(K::StsToken, "x"), true},
      {CommandError(K::StsTokenExpired, ""), true},
      {CommandError::network("HTTP 401 Unauthorized: body"), true},
      {CommandError::network("HTTP 403 Forbidden: "), true},
      {CommandError::network("request id 7403x"), true},
      {CommandError::network("SignatureDoesNotMatch"), true},
      {CommandError::network("InvalidAccessKeyId"), true},
      {CommandError::network("SecurityTokenExpired"), true},
      {CommandError::network("HTTP 500 Internal Server Error: body"), false},
      {CommandError::upload("OSS error (403): x"), false},
      {CommandError::config("403"), false},
      {CommandError::serialization("401"), false},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(is_auth_error(error), expected) << error.debug();
}

TEST(RedactOssBodyTest, RemovesTheEchoedStringToSignAndEverySecret) {
  const std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message><StringToSign>PUT\n\n\nd\n"
      "x-oss-security-token:TOKEN\n/b/k</StringToSign><StringToSignBytes>50 55</StringToSignBytes>"
      "<SignatureProvided>abc</SignatureProvided><Echo>TOKEN and SECRET</Echo></Error>";
  // The empty entry stands for a secret that is not set. An empty string is found at every
  // position, so it has to be skipped for the rest of the body to survive.
  const std::string redacted = redact_oss_body(body, {"TOKEN", "SECRET", ""});
  EXPECT_EQ(redacted.find("TOKEN"), std::string::npos);
  EXPECT_EQ(redacted.find("SECRET"), std::string::npos);
  // The byte form of the string to sign would reveal the same token, so its element is blanked as
  // well.
  EXPECT_EQ(redacted.find("50 55"), std::string::npos);
  EXPECT_NE(redacted.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
  // Redaction runs on a body that is still to be parsed, so the Code element must come through and
  // give the same kind.
  EXPECT_EQ(check_oss_error(403, redacted)->kind(), CommandError::Kind::Auth);
  // Without a closing tag everything up to the end of the body is dropped, since a cut-off reply
  // may still carry the token.
  EXPECT_EQ(redact_oss_body("<StringToSign>open", {}), "<StringToSign>[redacted]");
}

}  // namespace
}  // namespace tessora::upload
