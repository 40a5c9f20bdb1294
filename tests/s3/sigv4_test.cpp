// Signature V4 against the published vectors and against botocore's signer for keys moto cannot check.
#include "upload/oss/s3/sigv4.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "upload/oss/s3/endpoint.hpp"

namespace tessora::upload::s3 {
namespace {

using support::http::Header;

support::UtcTime at(std::string_view rfc3339) {
  return *support::parse_rfc3339(rfc3339);
}

const SigningCredentials kS3DocKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.find("Signature=") + 10);
}

TEST(SignatureV4Test, GetVanillaVectorGivesItsPublishedSignature) {
  const std::vector<Header> headers{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const CanonicalInput input{"GET", "/", {}, headers, kEmptyPayloadHash};
  const SigningCredentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const auto authorization =
      authorization_header(input, keys, {"us-east-1", "service", at("2015-08-30T12:36:00Z")});
  EXPECT_EQ(authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

struct DocExample {
  const char* name;
  const char* method;
  const char* key;
  std::vector<QueryParam> query;
  std::vector<Header> extra_headers;
  const char* payload_hash;
  const char* signature;
};

TEST(SignatureV4Test, S3DocumentationHeaderExamplesGiveTheirPublishedSignatures) {
  const std::string empty(kEmptyPayloadHash);
  const std::vector<DocExample> examples{
      {"GET object with range",
       "GET",
       "test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       empty.c_str(),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with a $ in its key",
       "PUT",
       "test$file.text",
       {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "",
       {{"lifecycle", ""}},
       {},
       empty.c_str(),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       "GET",
       "",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {},
       empty.c_str(),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  auto endpoint = parse_endpoint("https://s3.amazonaws.com");
  ASSERT_TRUE(endpoint);
  endpoint->custom = false;
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    const auto address = object_address(*endpoint, "examplebucket", example.key);
    ASSERT_TRUE(address);
    std::vector<Header> headers{{"Host", address->host_header},
                                {"x-amz-content-sha256", example.payload_hash},
                                {"x-amz-date", "20130524T000000Z"}};
    headers.insert(headers.end(), example.extra_headers.begin(), example.extra_headers.end());
    const CanonicalInput input{example.method, address->path, example.query, headers, example.payload_hash};
    EXPECT_EQ(signature_of(
                  authorization_header(input, kS3DocKeys, {"us-east-1", "s3", at("2013-05-24T00:00:00Z")})),
              example.signature);
  }
}

TEST(SignatureV4Test, S3DocumentationPresignedExampleGivesItsPublishedUrl) {
  const auto query = presigned_query("GET", "/test.txt", {}, "examplebucket.s3.amazonaws.com", 86400,
                                     kS3DocKeys, {"us-east-1", "s3", at("2013-05-24T00:00:00Z")});
  EXPECT_EQ(
      query,
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
      "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
      "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SignatureV4Test, CanonicalRequestTrimsAndJoinsHeaderValuesAndSortsQuery) {
  const std::vector<Header> headers{
      {"X-Amz-Meta-B", "  two   words  "}, {"host", "h"}, {"x-amz-meta-b", "again"}};
  const std::vector<QueryParam> query{{"uploadId", "a+b/c"}, {"partNumber", "2"}, {"uploads", ""}};
  EXPECT_EQ(canonical_request({"PUT", "/k", query, headers, "UNSIGNED-PAYLOAD"}),
            "PUT\n/k\npartNumber=2&uploadId=a%2Bb%2Fc&uploads=\n"
            "host:h\nx-amz-meta-b:two words,again\n\nhost;x-amz-meta-b\nUNSIGNED-PAYLOAD");
}

// botocore's signer, run as a child process with the request described in JSON.
std::string run_botocore(const std::string& spec) {
  const std::string input = ::testing::TempDir() + "botocore_spec.json";
  std::ofstream(input) << spec;
  const std::string command =
      "python3 " + std::string(TESSORA_SOURCE_DIR) + "/tests/s3/botocore_signer.py < " + input;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "botocore signer failed; is python3 with botocore installed?";
  auto parsed = json::parse(out);
  if (!parsed) return {};
  const auto* object = parsed->find("signature");
  if (object == nullptr) object = parsed->find("url");
  return object != nullptr && object->kind() == json::Kind::String ? object->as_string() : std::string();
}

struct BotocoreCase {
  const char* name;
  SigningCredentials keys;
  const char* method;
  const char* key;
  std::vector<QueryParam> query;
  std::vector<Header> extra_headers;
};

TEST(SignatureV4Test, KeysMotoCannotCheckSignAsBotocoreDoes) {
  const std::vector<BotocoreCase> cases{
      {"secret with plus and session token",
       {"ASIAEXAMPLE", "abc+def/ghi+jkl", "FQoGZX+token/with=="},
       "PUT",
       "dir/a b+c.txt",
       {{"partNumber", "3"}, {"uploadId", "up+load/id=="}},
       {{"content-type", "application/octet-stream"}}},
      {"non-ASCII key and metadata",
       {"AKIDEXAMPLE", "s3cr\xc3\xa9t+key", ""},
       "PUT",
       "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe/\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba 1.jpg",
       {},
       {{"x-amz-meta-title", "caf\xc3\xa9"}}},
  };
  const auto time = at("2026-12-15T03:04:05Z");
  const std::string payload = "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";
  auto endpoint = resolve_endpoint("eu-west-1");
  ASSERT_TRUE(endpoint);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = object_address(*endpoint, "tessora-bucket", c.key);
    ASSERT_TRUE(address);
    std::vector<Header> headers{
        {"host", address->host_header}, {"x-amz-content-sha256", payload}, {"x-amz-date", amz_date(time)}};
    if (!c.keys.session_token.empty()) headers.push_back({"x-amz-security-token", c.keys.session_token});
    headers.insert(headers.end(), c.extra_headers.begin(), c.extra_headers.end());
    const std::string ours = signature_of(authorization_header(
        {c.method, address->path, c.query, headers, payload}, c.keys, {"eu-west-1", "s3", time}));

    json::Writer spec;
    spec.begin_object().key("mode").string("header").key("method").string(c.method);
    spec.key("url").string(address->url_base + (c.query.empty() ? "" : "?" + canonical_query(c.query)));
    spec.key("headers").begin_array();
    for (const auto& h : headers) {
      if (h.name == "host" || h.name == "x-amz-content-sha256") continue;
      spec.begin_array().string(h.name).string(h.value).end_array();
    }
    spec.end_array();
    spec.key("access_key").string(c.keys.access_key_id).key("secret_key").string(c.keys.secret_access_key);
    spec.key("token")
        .string(c.keys.session_token)
        .key("region")
        .string("eu-west-1")
        .key("service")
        .string("s3");
    spec.key("timestamp").string(amz_date(time)).key("payload_hash").string(payload).end_object();
    EXPECT_EQ(ours, run_botocore(spec.str()));

    const std::string url = address->url_base + "?" +
                            presigned_query("GET", address->path, {}, address->host_header, 3600, c.keys,
                                            {"eu-west-1", "s3", time});
    json::Writer presign;
    presign.begin_object().key("mode").string("query").key("method").string("GET");
    presign.key("url").string(address->url_base).key("headers").begin_array().end_array();
    presign.key("access_key").string(c.keys.access_key_id).key("secret_key").string(c.keys.secret_access_key);
    presign.key("token")
        .string(c.keys.session_token)
        .key("region")
        .string("eu-west-1")
        .key("service")
        .string("s3");
    presign.key("timestamp").string(amz_date(time)).key("expires").number(std::uint64_t{3600}).end_object();
    const std::string theirs = run_botocore(presign.str());
    // Same parameters and signature; botocore orders the query differently.
    const auto signature_at = [](const std::string& u) { return u.substr(u.find("X-Amz-Signature=")); };
    ASSERT_NE(theirs.find("X-Amz-Signature="), std::string::npos);
    EXPECT_EQ(signature_at(url).substr(0, 80), signature_at(theirs).substr(0, 80));
    EXPECT_EQ(theirs.find(address->url_base + "?"), 0u);
  }
}

}  // namespace
}  // namespace tessora::upload::s3
