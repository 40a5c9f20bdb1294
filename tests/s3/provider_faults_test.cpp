// The S3 provider against a scripted loopback store, for the replies and faults moto cannot produce: errors
// in 200 replies, time-outs, missing members, echoed secrets, and the exact requests sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/fake_clock.hpp"
#include "common/test_http_server.hpp"
#include "support/log.hpp"
#include "upload/oss/aws_s3.hpp"
#include "upload/oss/s3/endpoint.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"

namespace tessora::upload {
namespace {

using test::ScriptedReply;
using test::TestHttpServer;

// Drives the provider against a loopback HTTP server whose replies each test scripts, then checks
// the returned value or error, the recorded requests and the log. Credentials come from small
// sources that count their fetches through a shared counter, so a test can tell a cache hit from a
// new fetch. The fixture points AWS_ENDPOINT_URL_S3 at its server before each test, and a manual
// clock fixes how long credentials have left. A test must set that variable before it builds a
// provider. The tests at the end check error mapping, the refresh decision and endpoint parsing as
// plain functions, with no server.
class FixedSts final : public StsProvider {
 public:
  // The clock is held by reference, so it must outlive this source and its clones.
  FixedSts(StsCredentials credentials, std::shared_ptr<std::atomic<int>> calls, support::Clock& clock)
      : credentials_(std::move(credentials)), calls_(std::move(calls)), clock_(clock) {}
  // Hands out the same credentials with the same expiry on each call, so a fetch does not make
  // stale credentials fresh. The counter therefore shows how many requests got past the caches in
  // front.
  std::expected<StsCredentials, CommandError> get_credentials() override {
    ++*calls_;
    return credentials_;
  }
  OssProvider provider_type() const override { return OssProvider::AwsS3; }
  std::unique_ptr<StsProvider> clone_box() const override {
    // The clone gets the same counter pointer, so fetches made through a cloned provider add to
    // the same total.
    return std::make_unique<FixedSts>(credentials_, calls_, clock_);
  }

 protected:
  support::Clock& clock() const override { return clock_; }

 private:
  StsCredentials credentials_;
  std::shared_ptr<std::atomic<int>> calls_;
  support::Clock& clock_;
};

// Both values are searched for verbatim in log and error text, so they must be strings that would
// not turn up there by chance.
constexpr std::string_view kToken = "SESSION+TOKEN/secret==";
constexpr std::string_view kSecret = "s3cr3t+key/value";

// Providers built here keep pointers to clock_ and sleeper_, so they must not outlive the fixture.
class S3ProviderFaultsTest : public ::testing::Test {
 protected:
  // The environment is shared by the whole process, so the variable is set for each test and
  // removed after it. A leftover value would send a later provider to a server that is gone.
  void SetUp() override { ::setenv("AWS_ENDPOINT_URL_S3", server_.url("").c_str(), 1); }
  void TearDown() override { ::unsetenv("AWS_ENDPOINT_URL_S3"); }

  // The expiry counts from the manual clock, so valid_for is the exact time left and the 300 and
  // 301 second cases do not depend on how fast the test runs.
  StsCredentials credentials(std::chrono::seconds valid_for = std::chrono::hours(1)) {
    return {"ASIAFAKE",  std::string(kSecret), std::string(kToken),     "unused",
            "us-east-1", "tessora-test",       clock_.now() + valid_for};
  }
  // The 300 ms limit ends a request that gets no answer. Tests that need other limits build their
  // provider themselves.
  std::unique_ptr<AwsS3Provider> provider(std::chrono::seconds valid_for = std::chrono::hours(1)) {
    AwsS3Options options;
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    options.request_timeout = std::chrono::milliseconds(300);
    return std::make_unique<AwsS3Provider>(
        std::make_unique<FixedSts>(credentials(valid_for), sts_calls_, clock_), options);
  }
  // Assigning the headers replaces the reply's whole header list, so a test sees just the headers
  // it names.
  static ScriptedReply xml(int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedReply reply = ScriptedReply::with_status(status, std::move(body));
    reply.headers = std::move(headers);
    return reply;
  }
  // Only the code varies. The fixed message "m" is in none of the expected errors, which are built
  // from the code.
  static std::string error_body(std::string_view code) {
    return "<?xml version=\"1.0\"?><Error><Code>" + std::string(code) + "</Code><Message>m</Message></Error>";
  }

  test::ManualClock clock_;
  // Declared after clock_, whose address it takes.
  test::ManualSleeper sleeper_{&clock_};
  // The provider owns its credential source, so the test reads the count through its own share of
  // this pointer.
  std::shared_ptr<std::atomic<int>> sts_calls_ = std::make_shared<std::atomic<int>>(0);
  TestHttpServer server_;
};

// S3 may answer a completion with status 200 and then report a failure in the body, so the status
// alone does not prove that the object exists.
TEST_F(S3ProviderFaultsTest, CompletionAnsweredOkWithAnErrorDocumentFails) {
  struct Case {
    const char* code;
    // A completion is sent once: the uploader asks the store about an unclear outcome before sending it
    // again.
    std::size_t requests;
    CommandError error;
  };
  // InternalError has no variant of its own and ends as a network error, while InvalidPart is
  // recognised and becomes an upload error.
  const std::vector<Case> cases{
      {"InternalError", 1,
       CommandError::network("AWS S3 error: Service error: unhandled error (InternalError)")},
      {"InvalidPart", 1,
       CommandError::upload("Invalid multipart upload part: Service error: unhandled error (InvalidPart)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case has its own server, so its request count starts at zero. The variable must point
    // at it before provider() runs.
    TestHttpServer store([&](const test::RecordedRequest&) { return xml(200, error_body(c.code)); });
    ::setenv("AWS_ENDPOINT_URL_S3", store.url("").c_str(), 1);
    auto etag = provider()->complete_multipart_upload("k", "up", {{"\"a\"", 1}});
    ASSERT_FALSE(etag);
    EXPECT_EQ(etag.error(), c.error);
    EXPECT_EQ(store.request_count(), c.requests);
  }
}

// The parts go out as 3, 1, 2, so the provider does not sort them. S3 wants ascending part
// numbers, which makes the order the caller's duty. A result without an ETag still counts as
// success, because the store has already completed the upload; the caller gets an empty string and
// the log a message.
TEST_F(S3ProviderFaultsTest, CompletionSendsPartsInTheGivenOrderAndToleratesAMissingEtag) {
  server_.push_reply(xml(200, "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"));
  log::CaptureSink logs;
  auto etag =
      provider()->complete_multipart_upload("dir/k", "up id", {{"\"c\"", 3}, {"\"a\"", 1}, {"\"b\"", 2}});
  ASSERT_TRUE(etag) << etag.error().display();
  EXPECT_EQ(*etag, "");
  EXPECT_TRUE(logs.contains("CompleteMultipartUpload did not return ETag for key: dir/k"));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The space in the upload id becomes %20, not a plus sign, and the slash in the key stays a path
  // separator. The bucket is in the path because the endpoint is a loopback host.
  EXPECT_EQ(request.target, "/tessora-test/dir/k?uploadId=up%20id");
  EXPECT_NE(
      request.body.find("<Part><ETag>\"c\"</ETag><PartNumber>3</PartNumber></Part><Part><ETag>\"a\"</ETag>"),
      std::string::npos)
      << request.body;
}

// Sends one request with no optional member and one with both, so that absent members can be told
// from empty ones.
TEST_F(S3ProviderFaultsTest, RequestsAreSignedWithTheSessionTokenAndCarryOnlyTheGivenMembers) {
  server_.push_reply(
      xml(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"));
  server_.push_reply(
      xml(200, "<InitiateMultipartUploadResult><UploadId>u2</UploadId></InitiateMultipartUploadResult>"));
  const auto p = provider();
  ASSERT_EQ(p->initiate_multipart_upload("a b/c", std::nullopt, nullptr), "u1");
  // The value holds a UTF-8 "é" as two bytes, and the header is later compared byte for byte. The
  // escape \xa9 ends before "s", which is not a hex digit.
  const ObjectMetadataMap metadata{{"Origin", "T\xc3\xa9ssora"}, {"task", "42"}};
  ASSERT_EQ(p->initiate_multipart_upload("a b/c", std::string("video/mp4"), &metadata), "u2");

  const auto plain = server_.requests().at(0);
  // The uploads flag is sent with an equals sign and an empty value, the form that signature
  // version 4 uses in its canonical query.
  EXPECT_EQ(plain.target, "/tessora-test/a%20b/c?uploads=");
  EXPECT_EQ(plain.header("x-amz-security-token"), std::string(kToken));
  // With no content type given the header must be absent, not blank or filled with a default.
  EXPECT_FALSE(plain.header("content-type"));
  const auto authorization = plain.header("authorization").value_or("");
  EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=ASIAFAKE/"));
  // The match runs from the region through the whole signed header list to "Signature=", so one
  // more or one fewer signed header breaks it. It also shows that the session token is signed and
  // not merely sent.
  EXPECT_NE(
      authorization.find("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                         "x-amz-security-token, Signature="),
      std::string::npos)
      << authorization;

  const auto full = server_.requests().at(1);
  EXPECT_EQ(full.header("content-type"), "video/mp4");
  EXPECT_EQ(full.header("x-amz-meta-Origin"), "T\xc3\xa9ssora");
  EXPECT_EQ(full.header("x-amz-meta-task"), "42");
}

// The replies are queued and taken one per request, so the calls below must keep the order of the
// pushes. A retry would use up the next call's reply and shift the rest.
TEST_F(S3ProviderFaultsTest, RepliesWithoutTheirMemberFailOnceOrSucceedAsSpecified) {
  server_.push_reply(xml(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"));
  server_.push_reply(xml(200, ""));
  // put_object strips every surrounding quote, so ""abc"" gives abc. The next reply has four
  // quotes and nothing inside, which gives an empty ETag and still succeeds, unlike the reply
  // before with no ETag header, which fails.
  server_.push_reply(xml(200, "", {{"ETag", "\"\"abc\"\""}}));
  server_.push_reply(xml(200, "", {{"ETag", "\"\"\"\""}}));
  server_.push_reply(xml(200, "", {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}));
  const auto p = provider();
  const auto bytes = std::make_shared<const Bytes>(8, 'x');
  EXPECT_EQ(p->initiate_multipart_upload("k", std::nullopt, nullptr).error(),
            CommandError::upload("No upload ID returned"));
  EXPECT_EQ(p->put_object("k", bytes, std::nullopt, nullptr).error(),
            CommandError::upload("No ETag returned"));
  EXPECT_EQ(p->put_object("k", bytes, std::nullopt, nullptr), "abc");
  EXPECT_EQ(p->put_object("k", bytes, std::nullopt, nullptr), "");
  auto part = p->upload_part("k", "u", 3, bytes);
  ASSERT_TRUE(part);
  // upload_part keeps the quotes that put_object removes, since the completion request sends each
  // part's ETag back to the store. The size of 8 is that of the bytes passed in; the scripted
  // reply does not mention it.
  EXPECT_EQ(*part, (UploadedPart{"\"0123456789abcdef0123456789abcdef\"", 8, 3}));
  EXPECT_EQ(server_.request_count(), 5u) << "none of these is retried";
}

// The code in the body picks the upload error, and the single request shows that neither a retry
// nor a credential refresh follows.
TEST_F(S3ProviderFaultsTest, PartUploadToAnUnknownUploadIsNotFound) {
  server_.push_reply(xml(404, error_body("NoSuchUpload")));
  auto part = provider()->upload_part("k", "gone", 1, std::make_shared<const Bytes>(4, 'x'));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), CommandError::upload(
                              "Multipart upload not found: Service error: unhandled error (NoSuchUpload)"));
  EXPECT_EQ(server_.request_count(), 1u);
}

// The handler leaves each attempt unanswered until its time limit. One first attempt and two
// retries make 3 requests, with a pause before each retry, hence 2 recorded sleeps.
TEST_F(S3ProviderFaultsTest, TimeOutsAreRetriedByTheClientThenReported) {
  server_.set_handler([](const test::RecordedRequest&) { return ScriptedReply::never_answer(); });
  auto head = provider()->head_object("k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), CommandError::network("AWS S3 error: Request timeout"));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(sleeper_.sleeps().size(), 2u);
}

// A HEAD reply has no body, so the word Forbidden in the error is not read from an error document.
// The two requests are the first attempt and the one after the refresh; the client adds no retries
// of its own for a 403.
TEST_F(S3ProviderFaultsTest, ForbiddenIsRefreshedAndAttemptedExactlyOnceMore) {
  server_.set_handler([](const test::RecordedRequest&) { return ScriptedReply::with_status(403); });
  log::CaptureSink logs;
  auto head = provider()->head_object("k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), CommandError::auth("Access denied: Service error: unhandled error (Forbidden)"));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(logs.contains("Authentication error detected, refreshing credentials and retrying"));
  // The refresh drops the cached credentials, so the second attempt signs with what the source answers now.
  EXPECT_EQ(*sts_calls_, 2) << "fresh credentials the store rejected are fetched again";
}

// The stall limit gives the same error text and the same three attempts as the whole-request
// limit, so a caller cannot tell from the error which one ended the request.
TEST_F(S3ProviderFaultsTest, ARequestThatMovesNoByteIsCutAtTheStallLimitAndRetried) {
  server_.set_handler([](const test::RecordedRequest&) { return ScriptedReply::never_answer(); });
  AwsS3Options options;
  options.clock = &clock_;
  options.sleeper = &sleeper_;
  options.stall_timeout = std::chrono::seconds(1);  // and no limit on the whole request
  // Built by hand because provider() sets a whole-request limit, which could end the attempt
  // first.
  AwsS3Provider stalled(std::make_unique<FixedSts>(credentials(), sts_calls_, clock_), options);
  auto head = stalled.head_object("k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), CommandError::network("AWS S3 error: Request timeout"));
  EXPECT_EQ(server_.request_count(), 3u);
}

// Answers key ids in turn: the first one the store rejects, then good ones.
class RotatingSts final : public StsProvider {
 public:
  // The base supplies everything but the key id, which each fetch replaces.
  RotatingSts(StsCredentials base, std::shared_ptr<std::atomic<int>> calls, support::Clock& clock)
      : base_(std::move(base)), calls_(std::move(calls)), clock_(clock) {}
  std::expected<StsCredentials, CommandError> get_credentials() override {
    StsCredentials c = base_;
    // The increment comes before the comparison, so the fetch that raises the counter from 0 to 1
    // gets the rejected id and fetches 2, 3 and so on get the good one. The counter is shared, so
    // a clone does not start again with the rejected id.
    c.access_key_id = ++*calls_ == 1 ? "ASIAREJECTED" : "ASIAGOOD";
    return c;
  }
  OssProvider provider_type() const override { return OssProvider::AwsS3; }
  std::unique_ptr<StsProvider> clone_box() const override {
    return std::make_unique<RotatingSts>(base_, calls_, clock_);
  }

 protected:
  support::Clock& clock() const override { return clock_; }

 private:
  StsCredentials base_;
  std::shared_ptr<std::atomic<int>> calls_;
  support::Clock& clock_;
};

TEST_F(S3ProviderFaultsTest, CredentialsTheStoreRejectsAreFetchedAgainPastEveryCache) {
  // The run's real chain: the STS cache in front of the source, then the provider's two caches.
  server_.set_handler([](const test::RecordedRequest& r) {
    // Signature version 4 puts the access key id in the Authorization header, so the handler can
    // tell which credentials signed a request.
    const bool rejected = r.header("authorization").value_or("").find("ASIAREJECTED") != std::string::npos;
    return rejected ? xml(403, error_body("InvalidAccessKeyId")) : ScriptedReply::with_status(200);
  });
  AwsS3Options options;
  options.clock = &clock_;
  options.sleeper = &sleeper_;
  // All layers must let go of the rejected entry. If the refresh emptied just the provider's own
  // caches, the STS cache would hand ASIAREJECTED back and the second attempt would fail as well.
  AwsS3Provider rotating(std::make_unique<CachedStsProvider>(
                             std::make_unique<RotatingSts>(credentials(), sts_calls_, clock_), clock_),
                         options);
  auto head = rotating.head_object("k");
  ASSERT_TRUE(head) << head.error().display();
  // Fetch 1 signs the request that gets 403, the refresh leads to fetch 2, and that signs the
  // request that gets 200.
  EXPECT_EQ(*sts_calls_, 2);
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].header("authorization").value_or("").find("ASIAGOOD"), std::string::npos);
  // The good credentials stay cached for the next operations.
  ASSERT_TRUE(rotating.head_object("k"));
  EXPECT_EQ(*sts_calls_, 2);
}

// S3 answers a signature mismatch by echoing the string to sign and the canonical request, and the
// second of these contains the session token. The scripted body puts the token in both, so logging
// the raw reply would fail this test.
TEST_F(S3ProviderFaultsTest, EchoedSecretsNeverReachLogsOrErrors) {
  const std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message><StringToSign>AWS4-HMAC-SHA256 " +
      std::string(kToken) + "</StringToSign><CanonicalRequest>x-amz-security-token:" + std::string(kToken) +
      "</CanonicalRequest></Error>";
  server_.set_handler([&](const test::RecordedRequest&) { return xml(403, body); });
  log::CaptureSink logs;
  auto put = provider()->put_object("k", std::make_shared<const Bytes>(1, 'x'), std::nullopt, nullptr);
  ASSERT_FALSE(put);
  // This code maps to a network error, not an auth error. The refresh still happens because
  // is_s3_auth_error also looks for the code in the text of network errors.
  EXPECT_EQ(put.error(),
            CommandError::network("AWS S3 error: Service error: unhandled error (SignatureDoesNotMatch)"));
  EXPECT_EQ(server_.request_count(), 2u) << "one refresh, one more attempt";
  // The lambda joins the log messages and the displayed error into one list, so the same checks
  // cover both. The loop keeps the returned list alive until it ends.
  for (const auto& text : [&] {
         auto all = logs.messages();
         all.push_back(put.error().display());
         return all;
       }()) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    // The algorithm name opens both the string to sign and the Authorization header, so finding it
    // would mean that one of them had been written out.
    EXPECT_EQ(text.find("AWS4-HMAC-SHA256"), std::string::npos) << text;
  }
}

TEST_F(S3ProviderFaultsTest, NamesThatCannotBeAddressedAreRefusedBeforeSending) {
  ::setenv("AWS_ENDPOINT_URL_S3", "", 1);
  // An empty endpoint variable counts as unset, so the region becomes part of the AWS host name.
  AwsS3Options options;
  options.clock = &clock_;
  auto bad_region = credentials();
  // Put into the host name, this region would end the host at its slash and leave .amazonaws.com
  // in the path, so the request would go to another domain. It has to be refused while the request
  // is being built.
  bad_region.region = "us-east-1.evil.example/";
  AwsS3Provider region_provider(std::make_unique<FixedSts>(bad_region, sts_calls_, clock_), options);
  auto head = region_provider.head_object("k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(),
            CommandError::network(
                "AWS S3 error: Request construction error: ConstructionFailure(\"invalid region name\")"));

  ::setenv("AWS_ENDPOINT_URL_S3", server_.url("").c_str(), 1);
  auto bad_bucket = credentials();
  // For a loopback endpoint the bucket goes into the path, where its question mark would start the
  // query. Presigning sends nothing, so the refusal has to come from building the URL.
  bad_bucket.bucket = "evil.example/x?";
  AwsS3Provider bucket_provider(std::make_unique<FixedSts>(bad_bucket, sts_calls_, clock_), options);
  auto url = bucket_provider.presigned_url("k", 60, PresignMethod::Get);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(),
            CommandError::network("Failed to generate presigned URL: failed to construct request"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(S3ProviderFaultsTest, ListingReadsEveryMemberLeniently) {
  // The reply leaves out IsTruncated and MaxParts and writes the marker with a plus sign. They
  // read as false, as the requested limit of 5, and as 7.
  server_.push_reply(xml(200,
                         "<ListPartsResult><NextPartNumberMarker>+7</NextPartNumberMarker>"
                         "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag><Size>5</Size>"
                         "<LastModified>2026-01-02T12:00:00.750Z</LastModified></Part>"
                         "<Part><Size>9</Size></Part></ListPartsResult>"));
  const auto p = provider();
  auto listing = p->list_parts("k", "u", 5, 3);
  ASSERT_TRUE(listing) << listing.error().display();
  // The query parameters are in alphabetical order, as the canonical request for the signature
  // needs them.
  EXPECT_EQ(server_.requests().at(0).target, "/tessora-test/k?max-parts=5&part-number-marker=3&uploadId=u");
  EXPECT_EQ(listing->max_parts, 5u);
  EXPECT_EQ(listing->next_part_number_marker, 7u);
  EXPECT_FALSE(listing->is_truncated);
  ASSERT_EQ(listing->parts.size(), 2u);
  // The fraction .750 is dropped, so the time compares equal to the whole second.
  EXPECT_EQ(listing->parts[0], (PartInfo{1, "\"e1\"", 5, *support::parse_rfc3339("2026-01-02T12:00:00Z")}));
  // A part with nothing but a size is kept, with number 0, an empty ETag and a default time.
  EXPECT_EQ(listing->parts[1], (PartInfo{0, "", 9, support::UtcTime{}}));

  // Empty, negative, not a number, and 2^32, which is one more than a 32-bit unsigned value can
  // hold. Each means that there is no marker; the listing itself does not fail.
  for (const char* marker : {"", "-1", "x7", "4294967296"}) {
    SCOPED_TRACE(marker);
    server_.push_reply(
        xml(200, std::string("<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>") +
                     marker + "</NextPartNumberMarker></ListPartsResult>"));
    auto page = p->list_parts("k", "u", std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->next_part_number_marker, std::nullopt);
    EXPECT_TRUE(page->is_truncated);
    // Neither the call nor the reply gives a limit, so the result reports 1000.
    EXPECT_EQ(page->max_parts, 1000u);
  }
}

// Credentials count as fresh while more than 300 s are left. The clock stands still here, so 301 s
// is fresh and 300 s is already stale.
TEST_F(S3ProviderFaultsTest, CachesServeCredentialsUntilThreeHundredSecondsBeforeExpiry) {
  server_.set_handler([](const test::RecordedRequest&) { return ScriptedReply::with_status(204); });
  {
    log::CaptureSink logs;
    const auto p = provider(std::chrono::seconds(301));
    ASSERT_TRUE(p->delete_object("k"));
    int updates = 0;
    for (const auto& m : logs.messages())
      updates += m == "Updated AWS S3 credentials cache for bucket: tessora-test";
    EXPECT_EQ(updates, 2) << "both caches filled";
    // The clone uses the caches that the original filled, so its delete needs no fetch.
    ASSERT_TRUE(p->clone_box()->delete_object("k"));
    EXPECT_EQ(*sts_calls_, 1) << "301 s left: served from the shared caches";
  }
  *sts_calls_ = 0;
  // A new provider starts with empty caches. Each delete fetches once for the top cache and once
  // more to sign, because the entry just stored is already stale: 2 deletes times 2 fetches is 4.
  const auto p = provider(std::chrono::seconds(300));
  ASSERT_TRUE(p->delete_object("k"));
  ASSERT_TRUE(p->delete_object("k"));
  EXPECT_EQ(*sts_calls_, 4) << "exactly 300 s left is stale: each call fills the top cache and signs afresh";
  // The debug text holds placeholders in place of credentials. "<cached>" says that an entry
  // exists, not that it is fresh, as this one has just 300 s left.
  EXPECT_EQ(p->credentials_provider().debug(),
            R"(CustomCredentialsProvider { sts_provider: "<StsProvider>", cached_credentials: "<cached>" })");
  EXPECT_EQ(p->name(), "aws_s3");
}

TEST(S3ErrorMappingTest, FirstMatchingMarkerDecidesTheVariant) {
  // Sets just the kind and the text. The mapping itself adds the "Service error: " seen in the
  // expected messages.
  const auto service = [](std::string display) {
    s3::S3Failure f;
    f.kind = s3::FailureKind::Service;
    f.display = std::move(display);
    return f;
  };
  struct Case {
    s3::S3Failure failure;
    CommandError expected;
  };
  // "NoSuchKey 403" carries two hints, a missing key and a refused request, and the key wins, so
  // the order of the checks matters. Text without a known marker falls through to a network error.
  // A dispatch failure is worded differently, with its text in quotes inside DispatchFailure.
  const std::vector<Case> cases{
      {service("unhandled error (NoSuchBucket)"),
       CommandError::config("Bucket does not exist: Service error: unhandled error (NoSuchBucket)")},
      {service("NoSuchKey 403"),
       CommandError::config("Object key does not exist: Service error: NoSuchKey 403")},
      {service("unhandled error (Unauthorized)"),
       CommandError::auth("Authentication failed: Service error: unhandled error (Unauthorized)")},
      {service("SecurityTokenExpired"),
       CommandError::sts_token_expired("STS token expired: Service error: SecurityTokenExpired")},
      {service("InvalidSecurityToken"),
       CommandError::sts_token("Invalid STS token: Service error: InvalidSecurityToken")},
      {service("InvalidKey"),
       CommandError::invalid_input("Invalid object name/key: Service error: InvalidKey")},
      {service("EntityTooLarge"),
       CommandError::invalid_input("File too large: Service error: EntityTooLarge")},
      {service("EntityTooSmall"),
       CommandError::invalid_input(
           "File too small for multipart upload (minimum 5MB per part): Service error: "
           "EntityTooSmall")},
      {service("unhandled error"), CommandError::network("AWS S3 error: Service error: unhandled error")},
      {s3::S3Failure{s3::FailureKind::Dispatch, "connection failed: Connection refused", {}, {}},
       CommandError::network(
           "AWS S3 error: Network error: DispatchFailure(\"connection failed: Connection refused\")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.message());
    EXPECT_EQ(map_s3_error(c.failure), c.expected);
  }
}

// The kind is looked at before the text. An auth error qualifies whatever it says, a network error
// needs one of the markers, and STS errors do not qualify even when their text holds a marker such
// as 403.
TEST(S3ErrorMappingTest, OnlyAuthAndAuthLikeNetworkErrorsAreRefreshed) {
  EXPECT_TRUE(is_s3_auth_error(CommandError::auth("x")));
  for (const char* marker :
       {"401", "403", "SignatureDoesNotMatch", "InvalidAccessKeyId", "SecurityTokenExpired"}) {
    EXPECT_TRUE(is_s3_auth_error(CommandError::network(std::string("AWS S3 error: ") + marker))) << marker;
  }
  EXPECT_FALSE(is_s3_auth_error(CommandError::network("AWS S3 error: Request timeout")));
  EXPECT_FALSE(is_s3_auth_error(CommandError::sts_token("403")));
  EXPECT_FALSE(is_s3_auth_error(CommandError::sts_token_expired("SecurityTokenExpired")));
}

TEST(S3EndpointTest, EnvironmentChoosesTheEndpointAndTheHostChoosesTheStyle) {
  struct Case {
    const char* s3_url;
    const char* general_url;
    const char* bucket;
    const char* expected;
  };
  // Without overrides the bucket becomes a subdomain, except that a dotted name goes into the
  // path, since a wildcard TLS certificate covers one label. The S3 variable beats the general
  // one, so port 5000 wins over port 1. IP addresses and localhost take the bucket in the path,
  // and a trailing slash is not doubled. Another DNS host takes the bucket as a subdomain and
  // keeps its base path before the key.
  const std::vector<Case> cases{
      {"", "", "tessora-test", "https://tessora-test.s3.eu-west-1.amazonaws.com/a%20b/c"},
      {"", "", "dotted.bucket", "https://s3.eu-west-1.amazonaws.com/dotted.bucket/a%20b/c"},
      {"http://127.0.0.1:5000", "http://localhost:1", "tessora-test",
       "http://127.0.0.1:5000/tessora-test/a%20b/c"},
      {"", "http://localhost:9000/", "tessora-test", "http://localhost:9000/tessora-test/a%20b/c"},
      {"", "https://store.example:8443/base", "tessora-test",
       "https://tessora-test.store.example:8443/base/a%20b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ::setenv("AWS_ENDPOINT_URL_S3", c.s3_url, 1);
    ::setenv("AWS_ENDPOINT_URL", c.general_url, 1);
    // The variables are read during this call, so they must be set before it in each round.
    auto endpoint = s3::resolve_endpoint("eu-west-1");
    ASSERT_TRUE(endpoint);
    auto address = s3::object_address(*endpoint, c.bucket, "a b/c");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->url_base, c.expected);
  }
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");
  // In turn: shorter than three characters, upper case, two dots in a row, the shape of an IP
  // address, a leading hyphen, and two names whose slash or colon would change how a URL is split.
  for (const char* bucket : {"ab", "Upper", "a..b", "192.168.1.1", "-start", "has/slash", "host:80"}) {
    EXPECT_FALSE(s3::is_valid_bucket_name(bucket)) << bucket;
  }
  // Both variables are unset by now, so the region alone forms the host, and its slash makes it
  // invalid. The next two are refused for a scheme other than HTTP and for user information in the
  // address.
  EXPECT_FALSE(s3::resolve_endpoint("us-east-1.example.com/"));
  EXPECT_FALSE(s3::parse_endpoint("ftp://host"));
  EXPECT_FALSE(s3::parse_endpoint("http://user@host"));
}

}  // namespace
}  // namespace tessora::upload
