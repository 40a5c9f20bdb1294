// Reading the service's STS reply and judging its result code.
#include <gtest/gtest.h>

#include "upload/oss/sts/sts_response.hpp"

namespace tessora::upload {
namespace {

// Feeds reply bodies to parse_sts_response and checks the two stages behind it: reading the JSON
// strictly into an envelope with a record, then judging the code. Code 0 with a result gives the
// record, other codes give their own errors, and anything unreadable becomes a network error that
// names the position but not the content. The secrets here contain the word SECRET, so a quoted
// body would be noticed. envelope() wraps a code and optional further members around this record.
const std::string kResult =
    R"({"bucket":"b","stsAccessSecurityToken":"TOKEN-SECRET","stsEndPoint":"https://e","stsRegion":"r",)"
    R"("stsAccessKeyId":"id","stsAccessKeySecret":"KEY-SECRET","key":"k"})";

// The code is inserted as raw JSON, so the caller chooses between a quoted string and a bare
// number. The rest must be empty or begin with a comma.
std::string envelope(std::string code, std::string rest = "") {
  return R"({"code":)" + code + R"(,"message":"m")" + rest + "}";
}

TEST(StsResponseTest, CodeZeroWithResultYieldsTheRecord) {
  // Four accepted shapes: the code as string or number, extra members of differing types, and the
  // envelope as an array whose values are taken by position. White space after the document is
  // allowed.
  for (const std::string& body :
       {envelope(R"("0")", ",\"result\":" + kResult), envelope("0", ",\"result\":" + kResult),
        envelope("0", ",\"result\":" + kResult + ",\"traceId\":null,\"timestamp\":[1,{}]"),
        "[\"0\",\"m\"," + kResult + ",null,null] \n"}) {
    auto record = parse_sts_response(body, StsRecordKind::Aliyun);
    ASSERT_TRUE(record.has_value()) << body << ": " << record.error().display();
    EXPECT_EQ(record->bucket, "b");
    EXPECT_EQ(record->sts_access_key_secret, "KEY-SECRET");
    EXPECT_EQ(record->sts_access_security_token, "TOKEN-SECRET");
    EXPECT_EQ(record->key, "k");
  }
}

TEST(StsResponseTest, ResultCodesMapToTheirErrors) {
  struct Case {
    std::string body;
    CommandError expected;
  };
  // The code is judged before the result, so 100003 is an auth error even with a complete record.
  // A result of null is the same as no result, which matters only for code 0.
  const std::vector<Case> cases = {
      {R"({"code":"+100003","message":"bad"})",
       CommandError::auth("Authentication failed: bad. Please check your user credentials in the store.")},
      {envelope("100003", ",\"result\":" + kResult),
       CommandError::auth("Authentication failed: m. Please check your user credentials in the store.")},
      {envelope(R"("-1")"), CommandError::network("STS API returned error code -1: m")},
      {envelope("-1", ",\"result\":null"), CommandError::network("STS API returned error code -1: m")},
      {envelope(R"("500")"), CommandError::network("STS API returned error code 500: m")},
      {envelope("0"), CommandError::network("STS API response missing result data")},
      {envelope(R"("0")", ",\"result\":null"), CommandError::network("STS API response missing result data")},
  };
  for (const Case& c : cases) {
    auto record = parse_sts_response(c.body, StsRecordKind::Aliyun);
    ASSERT_FALSE(record.has_value()) << c.body;
    EXPECT_EQ(record.error(), c.expected) << c.body;
  }
}

TEST(StsResponseTest, UnreadableRepliesAreParseErrorsThatNeverQuoteTheBody) {
  // Strings are read strictly: no blanks are trimmed, a lone sign is no number, and 2147483648 is
  // one above the largest 32-bit value. The key field must be present and must not be null, while
  // a null result is allowed. As arrays, the envelope needs exactly 5 elements and the record 7.
  // The x after a complete document is an error, unlike white space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {envelope(R"("")"), "cannot parse integer from empty string"},
      {envelope(R"(" 0")"), "invalid digit found in string"},
      {envelope(R"("1a")"), "invalid digit found in string"},
      {envelope(R"("+")"), "invalid digit found in string"},
      {envelope(R"("2147483648")"), "number too large to fit in target type"},
      {envelope("1.5"), "expected a string or integer representing a code"},
      {envelope("null"), "expected a string or integer representing a code"},
      {R"({"code":0,"result":)" + kResult + "}", "missing field `message`"},
      {R"({"code":0,"code":0,"message":"m"})", "duplicate field `code`"},
      {envelope("0", R"(,"result":{"bucket":"b","stsAccessSecurityToken":"TOKEN-SECRET","stsEndPoint":"e",)"
                     R"("stsRegion":"r","stsAccessKeyId":"i","stsAccessKeySecret":"KEY-SECRET"})"),
       "missing field `key`"},
      {envelope("0", R"(,"result":{"bucket":"b","stsAccessSecurityToken":"TOKEN-SECRET","stsEndPoint":"e",)"
                     R"("stsRegion":"r","stsAccessKeyId":"i","stsAccessKeySecret":"KEY-SECRET","key":null})"),
       "expected a string"},
      {"[\"0\",\"m\"," + kResult + ",null]", "expected struct ApiResponse with 5 elements"},
      {"[\"0\",\"m\",[\"b\",\"TOKEN-SECRET\"],null,null]",
       "expected struct AliyunStsResponse with 7 elements"},
      {envelope("0", ",\"result\":\"TOKEN-SECRET\""), "expected struct AliyunStsResponse"},
      {"\"TOKEN-SECRET\"", "expected struct ApiResponse"},
      {envelope("0", ",\"result\":" + kResult) + "x", ""},
      {R"({"code":0,"message":"m","result":{"stsAccessKeySecret":"KEY-SECRET",)", ""},
      {"<html><body>TOKEN-SECRET</body></html>", ""},
      {"", ""},
  };
  for (const auto& [body, detail] : cases) {
    auto record = parse_sts_response(body, StsRecordKind::Aliyun);
    ASSERT_FALSE(record.has_value()) << body;
    const CommandError& e = record.error();
    EXPECT_EQ(e.kind(), CommandError::Kind::Network) << body;
    EXPECT_TRUE(e.message().starts_with("Failed to parse STS response JSON: ")) << e.message();
    // An empty detail is found in every text, so those rows rely on the prefix, the position and
    // the search for secrets.
    EXPECT_NE(e.message().find(detail), std::string::npos) << e.message();
    // The position is what a maintainer gets for finding the fault, since the body itself is
    // withheld.
    EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("SECRET"), std::string::npos) << e.message();
  }
}

TEST(StsResponseTest, TheRecordNameFollowsTheSource) {
  // The empty object fails at bucket, the first field found missing. The array below has no
  // elements, and its error names the S3 record type, where the same reading for Aliyun names
  // AliyunStsResponse.
  auto record = parse_sts_response(envelope("0", R"(,"result":{})"), StsRecordKind::AwsS3);
  ASSERT_FALSE(record.has_value());
  EXPECT_NE(record.error().message().find("missing field `bucket`"), std::string::npos);
  auto array = parse_sts_response(envelope("0", R"(,"result":[])"), StsRecordKind::AwsS3);
  ASSERT_FALSE(array.has_value());
  EXPECT_NE(array.error().message().find("struct AwsS3StsResponse with 7 elements"), std::string::npos);
}

TEST(StsResponseTest, CodeReadsStringsWithSignsAndIntegers) {
  // Strings and numbers treat overflow differently. The bare number 4294967295 keeps its low 32
  // bits and becomes -1, whereas a string beyond the range is refused, as the table of unreadable
  // replies shows. The smallest 32-bit value still fits as a string.
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {R"("0")", 0},
      {"0", 0},
      {R"("+100003")", 100003},
      {"100003", 100003},
      {R"("-2147483648")", INT32_MIN},
      {"-1", -1},
      {"4294967295", -1},
  };
  for (const auto& [text, code] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    auto read = deserialize_sts_code(*value);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, code) << text;
  }
}

}  // namespace
}  // namespace tessora::upload
