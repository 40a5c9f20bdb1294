// Signature V1 string to sign and signature, and the text helpers of object keys and digests.
#include <gtest/gtest.h>

#include "upload/oss/encoding.hpp"
#include "upload/oss/oss_signature.hpp"

namespace tessora::upload {
namespace {

// Pins down the text that gets signed for an OSS request and the helpers that prepare its parts.
// oss_string_to_sign joins the method, the digest, type and date lines, the sorted x-oss- headers
// and the resource; oss_authorization signs that text with the credentials built here. Encoding
// and digest helpers are checked on their own, because a single differing byte changes the
// signature.
StsCredentials credentials(std::string id, std::string secret, std::string bucket) {
  StsCredentials c;
  c.access_key_id = std::move(id);
  c.access_key_secret = std::move(secret);
  c.bucket = std::move(bucket);
  return c;
}

TEST(OssSignatureTest, PublishedExampleSignsToTheDocumentedValue) {
  HeaderMap headers;
  headers.set("content-md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=");
  headers.set("content-type", "text/html");
  headers.set("date", "Thu, 17 Nov 2005 18:49:58 GMT");
  // Names are set in mixed case and out of order; for signing they are lower-cased and sorted, so
  // x-oss-magic comes before x-oss-meta-author.
  headers.set("X-OSS-Meta-Author", "foo@bar.com");
  headers.set("X-OSS-Magic", "abracadabra");
  const auto c =
      credentials("44549EE6A50D782DC72D", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", "oss-example");
  EXPECT_EQ(oss_authorization(c, "PUT", "/nelson", headers, std::nullopt),
            "OSS 44549EE6A50D782DC72D:26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(OssSignatureTest, StringToSignSortsOssHeadersAndLeavesOutUnreadableValues) {
  HeaderMap headers;
  headers.set("date", "Tue, 02 Jan 2024 03:04:05 GMT");
  headers.set("x-oss-security-token", "tok");
  headers.set("x-oss-meta-b", "2");
  headers.set("x-oss-meta-a", "1");
  headers.set("x-oss-meta-bad", "caf\xc3\xa9");  // not visible ASCII: sent, never signed
  EXPECT_EQ(
      oss_string_to_sign("PUT", "bkt", "/dir one/a+b.png?partNumber=1&uploadId=U", headers, std::nullopt),
      "PUT\n\n\nTue, 02 Jan 2024 03:04:05 GMT\n"
      "x-oss-meta-a:1\nx-oss-meta-b:2\nx-oss-security-token:tok\n"
      "/bkt/dir one/a+b.png?partNumber=1&uploadId=U");
}

TEST(OssSignatureTest, ExpiryReplacesTheDateLineAndNoOssHeaderLeavesNoBlock) {
  HeaderMap headers;
  headers.set("date", "ignored");
  // The expiry is written as given, without a range check, so -5 appears where the date would be.
  EXPECT_EQ(oss_string_to_sign("GET", "b", "/k", headers, -5), "GET\n\n\n-5\n/b/k");
  EXPECT_EQ(oss_string_to_sign("GET", "b", "/k", headers, std::nullopt), "GET\n\n\nignored\n/b/k");
}

TEST(OssSignatureTest, SettingANameReplacesAllItsValues) {
  HeaderMap headers;
  headers.add("x-oss-a", "1");
  headers.add("date", "d");
  headers.add("x-oss-a", "2");
  headers.set("x-oss-a", "3");
  // Three adds and one set leave two items: the new value takes the place of the first x-oss-a,
  // and the later duplicate is gone.
  ASSERT_EQ(headers.items().size(), 2u);
  EXPECT_EQ(headers.items()[0], (std::pair<std::string, std::string>{"x-oss-a", "3"}));
  EXPECT_EQ(canonical_oss_headers(headers), "x-oss-a:3\n");
}

TEST(ObjectKeyEncodingTest, EncodesEachSegmentAndKeepsEverySlash) {
  // Slashes split the key and are kept even when leading, doubled or trailing. Other bytes outside
  // the unreserved set are escaped one by one, so a two-byte UTF-8 letter becomes two escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sync/a b.jpg", "sync/a%20b.jpg"},
      {"/a//b/", "/a//b/"},
      {"", ""},
      {"dir one/a+b.png", "dir%20one/a%2Bb.png"},
      {"a b+\xc3\xbc", "a%20b%2B%C3%BC"},
      {"\xe6\x96\x87/A-z0_9.~", "%E6%96%87/A-z0_9.~"},
  };
  for (const auto& [key, encoded] : cases) EXPECT_EQ(encode_object_key(key), encoded) << key;
  // Without the segment rule a slash is escaped too, and so is a percent sign, which means that
  // encoding twice changes the result.
  EXPECT_EQ(url_encode("a b+c/d%"), "a%20b%2Bc%2Fd%25");
  EXPECT_EQ(url_encode("A-z0_9.~"), "A-z0_9.~");
}

TEST(ContentDigestTest, Md5IsLowerCaseHexAndDecodesToItsRawBytes) {
  EXPECT_EQ(calculate_md5({}), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string abc = "abc";
  EXPECT_EQ(calculate_md5({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_to_bytes("00ff10"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  // Upper and lower case digits may be mixed on input, although calculate_md5 writes lower case.
  EXPECT_EQ(hex_to_bytes("0AfF"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
}

}  // namespace
}  // namespace tessora::upload
