// The OSS provider end to end against the fake OSS (which recomputes every signature) with credentials from
// the fake service's STS route: multipart and object operations, retries, the refresh after authentication
// failures, presigned URLs, and that no secret reaches a log line or an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "common/fake_clock.hpp"
#include "common/node_peer.hpp"
#include "support/log.hpp"
#include "upload/oss/aliyun.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"
#include "upload/oss/sts/sts_client.hpp"

namespace tessora::upload {
namespace {

using std::chrono::seconds;

// The plus, slash and equals sign are characters a query string has to escape; the presigned URL
// test expects them back as %2B, %2F and %3D. Both constants are also the needles of
// expect_no_secret, so they must stay distinctive enough not to turn up in ordinary log text.
constexpr std::string_view kToken = "CAIS-token+with/slash=";
constexpr std::string_view kSecret = "oss-secret-value";

// A fixed seed gives the same bytes on every run, since the sequence of mt19937 is set by the
// standard. Each 32-bit draw is cut to its low byte.
SharedBytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  auto bytes = std::make_shared<Bytes>(size);
  std::generate(bytes->begin(), bytes->end(), [&] { return static_cast<std::uint8_t>(rng()); });
  return bytes;
}

// Two Node processes serve the whole suite: one hands out credentials, the other stores objects
// and checks signatures. Their state outlives a single test, so SetUp has to bring both back to a
// known start, and tests sharing these processes must not run at the same time.
class AliyunProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new test::NodePeer(test::source_path("tests/peers/fake-service/server.js"));
    oss_ = new test::NodePeer(test::source_path("tests/peers/fake-oss/server.js"));
  }
  static void TearDownTestSuite() {
    delete service_;
    delete oss_;
  }

  // Both sides are set to the same key, secret and token: what the STS route hands out is what the
  // store accepts. Tests that need a rejected login change only the service side afterwards. The
  // part minimum of 1048576 bytes is 1 MiB, which the first part in the abort test meets exactly.
  void SetUp() override {
    service_->post_control("/__control/sts", R"({"reset":true})");
    oss_->post_control("/__control/reset", "{}");
    use_credentials("STS.key1", std::string(kSecret), std::string(kToken), "test-bucket");
    oss_->post_control("/__control/config", fmt::format(R"({{"credentials":[{{"accessKeyId":"STS.key1",)"
                                                        R"("accessKeySecret":"{}","securityToken":"{}"}}],)"
                                                        R"("minPartSize":1048576}})",
                                                        kSecret, kToken));
  }

  // What the STS route hands out from now on.
  void use_credentials(const std::string& id, const std::string& secret, const std::string& token,
                       const std::string& bucket, const std::string& region = "cn-test") const {
    // Doubled braces are fmt's escape for literal ones. The values go into the JSON text
    // unescaped, so a caller can pass a JSON escape on purpose: a backslash followed by n reaches
    // the reader of the JSON as a line break.
    service_->post_control("/__control/sts",
                           fmt::format(R"({{"credentials":{{"bucket":"{}","stsEndPoint":"{}",)"
                                       R"("stsRegion":"{}","stsAccessKeyId":"{}",)"
                                       R"("stsAccessKeySecret":"{}","stsAccessSecurityToken":"{}"}}}})",
                                       bucket, endpoint(), region, id, secret, token));
  }
  // The host is a name rather than a numeric address because the provider puts the bucket in front
  // of it as a further label, as in test-bucket.localhost.
  static std::string endpoint() { return "http://localhost:" + std::to_string(oss_->port()); }

  AuthContext auth() const { return AuthContext{"u1", "t1", service_->url()}; }

  // The production chain (service client behind the cache) unless `cached` is false.
  std::unique_ptr<AliyunOssProvider> provider(bool cached = true) {
    std::unique_ptr<StsProvider> sts = std::make_unique<AliyunStsClient>(auth());
    if (cached) sts = std::make_unique<CachedStsProvider>(std::move(sts));
    // The clock is the real one, so that expiry times can be compared with the current time, while
    // the sleeper is manual: backoff pauses are recorded instead of waited for. The provider keeps
    // a pointer to sleeper_, so it must not outlive the fixture.
    auto made =
        AliyunOssProvider::create(std::move(sts), ProviderClocks{&support::system_clock(), &sleeper_});
    // A fatal ASSERT works only in functions returning void, hence EXPECT here.
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // Takes one fault object, or several separated by commas, without the array brackets. Where a
  // test passes two, they meet successive requests in the order given.
  void fault(const std::string& json) const {
    oss_->post_control("/__control/faults", R"({"faults":[)" + json + "]}");
  }
  // Reads the number out of the reply text without parsing the JSON. The search for the operation
  // starts at the counts object, so the same word earlier in the reply cannot match, and the
  // quotes around the name keep it whole. From "put":4 the result is 4, and an operation with no
  // entry counts as zero.
  int count(const std::string& op) const {
    const std::string log = oss_->get_control("/__control/requests");
    const std::string needle = "\"" + op + "\":";
    const auto counts = log.find("\"counts\":");
    const auto at = log.find(needle, counts);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + needle.size()));
  }
  // The call count has to be the first field of the reply, because the number is taken from behind
  // the first colon.
  int sts_calls() const {
    const std::string log = service_->get_control("/__control/sts");
    return std::stoi(log.substr(log.find(':') + 1));
  }
  static void expect_no_secret(const std::string& text) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  void expect_no_secret_logged(const log::CaptureSink& capture) const {
    for (const auto& message : capture.messages()) expect_no_secret(message);
  }

  // Static because the suite-level set-up and tear-down are static too and run without a fixture
  // object.
  static test::NodePeer* service_;
  static test::NodePeer* oss_;
  // GoogleTest builds a new fixture for each test, so the recorded sleeps start empty every time.
  test::ManualSleeper sleeper_;
  // A plain client without credentials: a presigned URL has to work through it on the strength of
  // its query alone.
  support::http::Client http_{support::http::ClientOptions{.timeout = seconds(30)}};
};
test::NodePeer* AliyunProviderTest::service_ = nullptr;
test::NodePeer* AliyunProviderTest::oss_ = nullptr;

TEST_F(AliyunProviderTest, TwentyMebibytesInThreePartsReadBackByteForByte) {
  auto oss = provider();
  // The space, the plus and the two-byte UTF-8 letter are encoded differently in a URL than in the
  // raw key, so the upload succeeds only if the signature and the request path treat them
  // consistently.
  const std::string key = "sync/dir one/a+b \xc3\xbc.bin";
  const SharedBytes data = random_bytes(20 << 20, 7);
  auto upload_id = oss->initiate_multipart_upload(key, std::nullopt, nullptr);
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();

  // Parts 1 and 2 from copies on two threads at once, as the uploader sends them; part 3 last.
  const std::size_t mib8 = 8 << 20;
  auto slice = [&](std::size_t from, std::size_t size) {
    return std::make_shared<Bytes>(data->begin() + static_cast<std::ptrdiff_t>(from),
                                   data->begin() + static_cast<std::ptrdiff_t>(from + size));
  };
  // Each slot starts as an error, so a part that was never sent shows up as a failure. Each thread
  // writes only its own slot, which is why no lock is needed.
  std::vector<std::expected<UploadedPart, CommandError>> sent(
      3, std::unexpected(CommandError::unknown("unsent")));
  {
    // The copy is made in the capture, on the test's own thread, before the new thread runs, so
    // the threads do not touch oss itself. Both jthreads join at the closing brace, which makes
    // the first two slots ready to read after it.
    std::jthread first(
        [&, copy = oss->clone_box()] { sent[0] = copy->upload_part(key, *upload_id, 1, slice(0, mib8)); });
    std::jthread second(
        [&, copy = oss->clone_box()] { sent[1] = copy->upload_part(key, *upload_id, 2, slice(mib8, mib8)); });
  }
  // Part 3 starts at 16 MiB and holds the remaining 4 MiB, giving 8 + 8 + 4 = 20.
  sent[2] = oss->upload_part(key, *upload_id, 3, slice(2 * mib8, 4 << 20));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(sent[n - 1].has_value()) << sent[n - 1].error().display();
    EXPECT_EQ(sent[n - 1]->part_number, n);
    EXPECT_EQ(sent[n - 1]->etag.find('"'), std::string::npos);
  }
  EXPECT_EQ(sent[2]->size, 4u << 20);

  // A page size of 2 against three parts forces a truncated first page. The marker it returns is
  // then passed back to get the rest, which must be part 3 alone, and leaving the size out is
  // reported as the default of 1000.
  auto page = oss->list_parts(key, *upload_id, 2, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  ASSERT_EQ(page->parts.size(), 2u);
  EXPECT_EQ(page->parts[1].part_number, 2u);
  EXPECT_EQ(page->parts[1].etag, sent[1]->etag);
  EXPECT_EQ(page->parts[1].size, mib8);
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(page->max_parts, 2u);
  ASSERT_TRUE(page->next_part_number_marker.has_value());
  auto rest = oss->list_parts(key, *upload_id, std::nullopt, page->next_part_number_marker);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->parts.size(), 1u);
  EXPECT_EQ(rest->parts[0].part_number, 3u);
  EXPECT_FALSE(rest->is_truncated);
  EXPECT_EQ(rest->max_parts, 1000u);

  // The caller's ETags may carry quotes or not.
  auto etag = oss->complete_multipart_upload(
      key, *upload_id, {{"\"" + sent[0]->etag + "\"", 1}, {sent[1]->etag, 2}, {sent[2]->etag, 3}});
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  // The ETag of an object assembled from parts ends in a dash and the number of parts, unlike the
  // plain digest of a single put.
  EXPECT_TRUE(etag->ends_with("-3")) << *etag;

  auto meta = oss->head_object(key);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size, 20u << 20);
  EXPECT_EQ(meta->etag, *etag);

  auto url = oss->presigned_url(key, 600, PresignMethod::Get);
  ASSERT_TRUE(url.has_value());
  auto back = http_.send({.method = "GET", .url = *url});
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->status, 200);
  EXPECT_TRUE(std::ranges::equal(back->body, *data));
  EXPECT_EQ(sts_calls(), 1);  // one fetch serves the whole run, copies included
}

// A call makes up to three attempts, and an authentication failure that survives them leads to one
// refresh and a second round of three, so 2 x 3 = 6 requests. The fault is set for 100 requests,
// so it cannot run out in between.
TEST_F(AliyunProviderTest, SignatureMismatchOnEveryPartMakesSixRequestsAroundOneRefresh) {
  log::CaptureSink capture;
  auto oss = provider();
  auto upload_id = oss->initiate_multipart_upload("k.bin", std::nullopt, nullptr);
  ASSERT_TRUE(upload_id.has_value());
  fault(
      R"({"op":"uploadPart","status":403,"code":"SignatureDoesNotMatch","message":"sig","stringToSign":true,"times":100})");

  // Standard output is captured as well, so that text printed past the log sink is also searched
  // for the secrets.
  testing::internal::CaptureStdout();
  auto part = oss->upload_part("k.bin", *upload_id, 1, random_bytes(1000, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().kind(), CommandError::Kind::Auth);
  EXPECT_TRUE(part.error().message().starts_with(
      "Signature mismatch (SignatureDoesNotMatch): sig. This could be due to"));
  EXPECT_EQ(count("uploadPart"), 6);
  // Each round pauses between its attempts only: 1 s and 2 s, then 1 s and 2 s again. There is no
  // pause after a third attempt or around the refresh, and the backoff starts over in the second
  // round.
  EXPECT_EQ(sleeper_.sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(1), seconds(2)}));

  const auto messages = capture.messages();
  // Returns the number of messages when nothing matches. Each search below starts at the previous
  // hit, so one miss carries through to the end: a search starting at the size returns the size
  // again. The single check on warn4 therefore proves that all the lines exist and come in this
  // order.
  auto index_of = [&](const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < messages.size(); ++i) {
      if (messages[i].starts_with(prefix)) return i;
    }
    return messages.size();
  };
  const auto warn1 = index_of("Operation failed (attempt 1), retrying in 1s: Auth(\"Signature mismatch");
  const auto warn2 = index_of("Operation failed (attempt 2), retrying in 2s: Auth(\"", warn1);
  const auto failed = index_of("make_request error: Auth(\"Signature mismatch", warn2);
  const auto detected =
      index_of("Authentication error detected, refreshing credentials and retrying", failed);
  const auto forced = index_of("Force refreshing OSS credentials due to authentication error", detected);
  const auto updated = index_of("Updated OSS credentials cache for bucket: test-bucket", forced);
  const auto refreshed = index_of("Credentials refreshed successfully, retrying request", updated);
  const auto warn3 = index_of("Operation failed (attempt 1), retrying in 1s", refreshed);
  const auto warn4 = index_of("Operation failed (attempt 2), retrying in 2s", warn3);
  EXPECT_LT(warn4, messages.size()) << "log lines out of order";
  // This search starts from the beginning, so it covers both rounds.
  EXPECT_EQ(index_of("Operation failed (attempt 3)"), messages.size()) << "no warning after a last attempt";
  int warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("Operation failed")) {
      ++warnings;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "sync_lib::upload::oss");
    }
    // The retry warnings and the refresh messages come from different log targets and levels; a
    // message that begins with none of these prefixes is left unchecked.
    for (const char* info :
         {"make_request error: ", "Authentication error detected", "Force refreshing OSS credentials",
          "Updated OSS credentials cache", "Credentials refreshed successfully"}) {
      if (!r.message.starts_with(info)) continue;
      EXPECT_EQ(r.level, log::Level::Info) << r.message;
      EXPECT_EQ(r.target, "sync_lib::upload::oss::aliyun") << r.message;
    }
  }
  EXPECT_EQ(warnings, 4);
  expect_no_secret_logged(capture);
  expect_no_secret(part.error().display());
  expect_no_secret(out);
}

TEST_F(AliyunProviderTest, RefreshThatFailsEndsWithAnAuthErrorAfterThreeAttempts) {
  log::CaptureSink capture;
  // Without the run's cache in between, so that the refresh reaches the service (the cache would answer
  // from its slot).
  auto oss = provider(false);
  auto upload_id = oss->initiate_multipart_upload("k.bin", std::nullopt, nullptr);
  ASSERT_TRUE(upload_id.has_value());
  fault(R"({"op":"uploadPart","status":403,"code":"SignatureDoesNotMatch","message":"sig","times":100})");
  // Set only after the upload was started, because that call already fetched valid credentials.
  // The failing reply is thus left for the refresh, the next time the provider asks the service.
  service_->post_control("/__control/sts", R"({"replies":[{"code":-1,"message":"down"}]})");

  testing::internal::CaptureStdout();
  auto part = oss->upload_part("k.bin", *upload_id, 1, random_bytes(1000, 1));
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error(), CommandError::auth("Failed to refresh credentials after auth error: Network error: "
                                             "STS API returned error code -1: down"));
  // A failed refresh ends the call, so the second round of three attempts never begins.
  EXPECT_EQ(count("uploadPart"), 3);
  EXPECT_FALSE(capture.contains("Credentials refreshed successfully"));
  expect_no_secret_logged(capture);
}

TEST_F(AliyunProviderTest, EveryAttemptIsSignedWithTheCredentialsCurrentThen) {
  // The store accepts only rotated credentials; the service hands out the old ones first.
  use_credentials("STS.old", "old-secret", "old-token", "test-bucket");
  auto oss = provider(false);
  // Fills the provider's own cache with the old credentials before the service switches over.
  // Without this step the first put would fetch the accepted ones and nothing would be refused.
  ASSERT_TRUE(oss->get_cached_credentials().has_value());
  use_credentials("STS.key1", std::string(kSecret), std::string(kToken), "test-bucket");

  auto etag = oss->put_object("rotated.txt", random_bytes(10, 2), std::nullopt, nullptr);
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  EXPECT_EQ(count("put"), 4);  // three refused (InvalidAccessKeyId), one accepted after the refresh
  // One call filled the cache and one came from the refresh; the three refused attempts reused the
  // cached credentials.
  EXPECT_EQ(sts_calls(), 2);
}

TEST_F(AliyunProviderTest, CredentialsTheStoreRejectsAreFetchedAgainPastTheRunsStsCache) {
  // The run's chain: the STS cache holds the rejected credentials until the refresh drops it too.
  use_credentials("STS.old", "old-secret", "old-token", "test-bucket");
  // With the STS cache in the chain, a refresh that emptied only the provider's cache would get
  // STS.old back and the second round would be refused as well. The accepted put and the second
  // STS call show that both layers were dropped.
  auto oss = provider(true);
  ASSERT_TRUE(oss->get_cached_credentials().has_value());
  use_credentials("STS.key1", std::string(kSecret), std::string(kToken), "test-bucket");

  testing::internal::CaptureStdout();
  auto etag = oss->put_object("rejected.txt", random_bytes(10, 3), std::nullopt, nullptr);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  EXPECT_EQ(count("put"), 4);  // three refused (InvalidAccessKeyId), one accepted after the refresh
  EXPECT_EQ(sts_calls(), 2);
}

TEST_F(AliyunProviderTest, TransientFailuresAreRetriedWithBackoffAndNoRefresh) {
  log::CaptureSink capture;
  auto oss = provider();
  // The first attempt meets the 503, the second the 500, and the third finds no fault left and
  // succeeds. One reply carries an error code and the other only plain text, which gives the two
  // message forms checked below.
  fault(
      R"({"op":"put","status":503,"code":"SlowDown","message":"busy"},{"op":"put","status":500,"body":"oops"})");
  auto etag = oss->put_object("retry.txt", random_bytes(5, 3), std::nullopt, nullptr);
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  EXPECT_EQ(count("put"), 3);
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2)}));
  EXPECT_TRUE(capture.contains(
      "Operation failed (attempt 1), retrying in 1s: Network(\"Server error (SlowDown): busy\")"));
  EXPECT_TRUE(capture.contains(
      "Operation failed (attempt 2), retrying in 2s: Network(\"HTTP 500 Internal Server Error: oops\")"));
  EXPECT_FALSE(capture.contains("refreshing"));

  // A dropped connection is a transport failure like any other (libcurl may resend once on a reused one).
  fault(R"({"op":"put","drop":true})");
  ASSERT_TRUE(oss->put_object("retry.txt", random_bytes(5, 3), std::nullopt, nullptr).has_value());
  // Taken as the base for the next count because the number of requests behind a dropped
  // connection can vary.
  const int after_drop = count("put");

  // A configuration error is tried three times and never refreshes.
  fault(R"({"op":"put","status":404,"code":"NoSuchBucket","message":"gone","times":3})");
  auto missing = oss->put_object("retry.txt", random_bytes(5, 3), std::nullopt, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CommandError::config("Configuration error (NoSuchBucket): gone"));
  EXPECT_EQ(count("put"), after_drop + 3);
  EXPECT_FALSE(capture.contains("refreshing"));

  // HEAD of a missing key: a bare 404 with no body, three attempts, no refresh.
  auto head = oss->head_object("absent.txt");
  ASSERT_FALSE(head.has_value());
  // The reply to a HEAD request has no body, so the message ends right after the colon and space
  // where the body text would follow.
  EXPECT_EQ(head.error().display(), "Network error: HTTP 404 Not Found: ");
  EXPECT_EQ(count("head"), 3);
  EXPECT_EQ(sts_calls(), 1);
}

TEST_F(AliyunProviderTest, ObjectOperationsSignContentTypeAndMetadata) {
  auto oss = provider();
  // The capital letter is deliberate: the request log must show the name in lower case, as
  // x-oss-meta-author.
  const ObjectMetadataMap meta = {{"Author", "me"}, {"b", "2"}};
  auto etag = oss->put_object("obj/x y.txt", random_bytes(100, 4), std::string("text/plain"), &meta);
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  // For a single put the ETag is an MD5 digest written as 32 hexadecimal digits.
  EXPECT_EQ(etag->size(), 32u);
  auto head = oss->head_object("obj/x y.txt");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size, 100u);
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->etag, *etag);
  EXPECT_FALSE(head->last_modified.has_value());
  const std::string log = oss_->get_control("/__control/requests");
  EXPECT_NE(log.find(R"("x-oss-meta-author":"me")"), std::string::npos);

  auto empty = oss->put_object("empty", std::make_shared<Bytes>(), std::nullopt, nullptr);
  ASSERT_TRUE(empty.has_value());
  // This is the well-known MD5 of empty input, so an empty body is a valid object and not an
  // error.
  EXPECT_EQ(*empty, "D41D8CD98F00B204E9800998ECF8427E");

  ASSERT_TRUE(oss->delete_object("obj/x y.txt").has_value());
  EXPECT_FALSE(oss->head_object("obj/x y.txt").has_value());

  // A space is not allowed in an HTTP header name, nor a line break in a header value such as the
  // content type below. Both are refused as invalid input.
  const ObjectMetadataMap bad = {{"bad name", "v"}};
  auto refused = oss->put_object("z", random_bytes(1, 5), std::nullopt, &bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::InvalidInput);
  auto bad_type = oss->initiate_multipart_upload("z", std::string("text/\nplain"), nullptr);
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_EQ(bad_type.error().kind(), CommandError::Kind::InvalidInput);
  // Only the two valid puts reached the store; the refused one was neither sent nor retried.
  EXPECT_EQ(count("put"), 2);
}

TEST_F(AliyunProviderTest, AbortedUploadsAreGone) {
  auto oss = provider();
  auto upload_id = oss->initiate_multipart_upload("a.bin", std::nullopt, nullptr);
  ASSERT_TRUE(upload_id.has_value());
  auto one = oss->upload_part("a.bin", *upload_id, 1, random_bytes(1 << 20, 6));
  auto two = oss->upload_part("a.bin", *upload_id, 2, random_bytes(10, 7));
  ASSERT_TRUE(one && two);
  // The store judges the list as given: out of order is refused (and retried like any failure).
  auto reversed = oss->complete_multipart_upload("a.bin", *upload_id, {{two->etag, 2}, {one->etag, 1}});
  ASSERT_FALSE(reversed.has_value());
  EXPECT_TRUE(reversed.error().message().starts_with("OSS error (InvalidPartOrder): "))
      << reversed.error().display();
  ASSERT_TRUE(oss->abort_multipart_upload("a.bin", *upload_id).has_value());
  auto listing = oss->list_parts("a.bin", *upload_id, std::nullopt, std::nullopt);
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().message().starts_with("OSS error (NoSuchUpload): "))
      << listing.error().display();
}

TEST_F(AliyunProviderTest, PresignedGetIsAcceptedByTheStoreAndTheVendorCheck) {
  auto oss = provider();
  const std::string key = "signed/key one+\xc3\xa9.txt";
  const SharedBytes data = random_bytes(64, 8);
  ASSERT_TRUE(oss->put_object(key, data, std::nullopt, nullptr).has_value());
  // Rounded down to whole seconds before signing. The clock may tick over once before the URL is
  // made, so the expiry is accepted at 3600 or 3601 seconds after this value.
  const auto before = std::chrono::floor<seconds>(support::now_utc()).time_since_epoch().count();
  auto url = oss->presigned_url(key, 3600, PresignMethod::Get);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with(endpoint().replace(7, 0, "test-bucket.") +
                               "/signed/key%20one%2B%C3%A9.txt?OSSAccessKeyId="))
      << *url;
  const auto expires_at = url->find("&Expires=");
  const auto signature_at = url->find("&Signature=");
  const auto token_at = url->find("&security-token=");
  // A parameter that is not found gives npos, the largest value, so the comparisons catch a
  // missing Expires or Signature. A missing token would still compare as greater, hence the extra
  // check.
  ASSERT_TRUE(expires_at < signature_at && signature_at < token_at && token_at != std::string::npos) << *url;
  const long long expires = std::stoll(url->substr(expires_at + 9));
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, before + 3601);
  // 16 is the length of "&security-token=". Comparing through to the end of the URL also proves
  // that the token is the last parameter.
  EXPECT_EQ(url->substr(token_at + 16), "CAIS-token%2Bwith%2Fslash%3D");

  auto got = http_.send({.method = "GET", .url = *url});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(std::ranges::equal(got->body, *data));

  std::string output;
  EXPECT_EQ(test::run_process({"node", test::source_path("tests/peers/fake-oss/verify-presigned.js"), *url,
                               std::string(kSecret), "test-bucket"},
                              &output),
            0)
      << output;
  std::string tampered = *url;
  // Changes the first digit of the expiry time. A time starting with 1 now starts with 9 and lies
  // further in the future, so the refusal comes from the signature and not from a lapsed URL.
  tampered.replace(expires_at + 9, 1, tampered[expires_at + 9] == '9' ? "8" : "9");
  EXPECT_EQ(test::run_process({"node", test::source_path("tests/peers/fake-oss/verify-presigned.js"),
                               tampered, std::string(kSecret), "test-bucket"},
                              &output),
            1);
  auto refused = http_.send({.method = "GET", .url = tampered});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
}

TEST_F(AliyunProviderTest, CredentialsThatCannotFormAHostAreRefusedBeforeAnyRequest) {
  // The first two buckets contain characters that cannot stand in a host label. The third bucket
  // is fine, but its region would bring in a foreign domain and a fragment sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bad_Bucket", "cn-test"}, {"evil.com/x", "cn-test"}, {"ok-bucket", "cn-test.evil.com#"}};
  for (const auto& [bucket, region] : cases) {
    service_->post_control(
        "/__control/sts",
        fmt::format(R"({{"credentials":{{"bucket":"{}","stsRegion":"{}","stsEndPoint":"{}"}}}})", bucket,
                    region, bucket == "ok-bucket" ? "no-scheme.example" : endpoint()));
    auto oss = provider();
    auto put = oss->put_object("k", random_bytes(1, 9), std::nullopt, nullptr);
    ASSERT_FALSE(put.has_value()) << bucket;
    EXPECT_EQ(put.error().kind(), CommandError::Kind::Config) << put.error().display();
    EXPECT_FALSE(oss->presigned_url("k", 60, PresignMethod::Get).has_value());
  }
  // A token that is not a header value fails before anything is signed or sent.
  use_credentials("STS.key1", std::string(kSecret), "bad\\ntoken", "test-bucket");
  auto oss = provider();
  auto put = oss->put_object("k", random_bytes(1, 9), std::nullopt, nullptr);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), CommandError::auth("Invalid security token: failed to parse header value"));
  // Covers the whole test: none of the puts above, the three with bad hosts included, reached the
  // store.
  EXPECT_EQ(count("put"), 0);
}

TEST_F(AliyunProviderTest, ObjectAddressesFollowTheEndpointOrTheRegion) {
  // A lower-case http or https endpoint gets the bucket in front of its host and keeps its port
  // and base path. One without a scheme, with an upper-case scheme or with a second "://" is
  // passed over for the host built from the region.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://oss-cn-a.example.com", "https://bkt.oss-cn-a.example.com/d%20one/a%2Bb.png"},
      {"http://h.example:81/base", "http://bkt.h.example:81/base/d%20one/a%2Bb.png"},
      {"oss-cn-a.example.com", "https://bkt.oss-cn-r.aliyuncs.com/d%20one/a%2Bb.png"},
      {"HTTPS://h.example", "https://bkt.oss-cn-r.aliyuncs.com/d%20one/a%2Bb.png"},
      {"https://a://b", "https://bkt.oss-cn-r.aliyuncs.com/d%20one/a%2Bb.png"},
  };
  for (const auto& [endpoint, url] : cases) {
    service_->post_control("/__control/sts",
                           fmt::format(R"({{"credentials":{{"bucket":"bkt","stsRegion":"cn-r",)"
                                       R"("stsEndPoint":"{}"}}}})",
                                       endpoint));
    // A new provider for each case, because an existing one would answer from its cache with the
    // previous endpoint.
    auto oss = provider();
    EXPECT_EQ(oss->object_url("d one/a+b.png"), url) << endpoint;
  }
}

}  // namespace
}  // namespace tessora::upload
