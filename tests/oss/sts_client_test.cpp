// The service STS clients against the fake service, and the credential cache in front of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fake_clock.hpp"
#include "common/node_peer.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"
#include "upload/oss/sts/sts_client.hpp"

namespace tessora::upload {
namespace {

using std::chrono::seconds;

// Runs both STS clients and the credential cache against one fake service that the whole suite
// shares. A test queues replies with script(), a client sends the user id and token as headers and
// turns the reply into credentials or a CommandError, and calls() tells how many requests arrived.
// Clients and cache are given the same manual clock, so expiry moves only when a test advances it.
// The service outlives the single test, so its replies and log are reset before each one.
class StsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new test::NodePeer(test::source_path("tests/peers/fake-service/server.js"));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->post_control("/__control/sts", R"({"reset":true})"); }

  AuthContext auth(std::string user = "u1", std::string token = "t1") const {
    return AuthContext{std::move(user), std::move(token), service_->url()};
  }
  // The text is pasted into the request as it is, so it must be a valid JSON array. Once the
  // queued replies are used up, the service goes back to answering with success.
  void script(const std::string& replies) const {
    service_->post_control("/__control/sts", R"({"replies":)" + replies + "}");
  }
  // Reads the number behind the first colon of the log, which therefore has to be the request
  // count; stoi stops at the first character that is not a digit.
  int calls() const {
    const std::string log = service_->get_control("/__control/sts");
    return std::stoi(log.substr(log.find(":") + 1));
  }

  // Static because the suite set-up runs without a fixture object. The pointer owns the service
  // until TearDownTestSuite deletes it.
  static test::NodePeer* service_;
  test::ManualClock clock_;
};
test::NodePeer* StsClientTest::service_ = nullptr;

TEST_F(StsClientTest, SuccessfulFetchBuildsCredentialsAndPrintsTheBucket) {
  service_->post_control("/__control/sts",
                         R"({"credentials":{"bucket":"b","stsEndPoint":"https://e.example",)"
                         R"("stsRegion":"cn-x","stsAccessKeyId":"AK","stsAccessKeySecret":"SK",)"
                         R"("stsAccessSecurityToken":"TK"}})");
  // The code is a string here. Only one reply is queued, so the S3 client further down gets the
  // default answer with the same credentials.
  script(R"([{"code":"0","message":"ok"}])");
  AliyunStsClient aliyun(auth(), make_sts_http_client(), clock_);
  testing::internal::CaptureStdout();
  auto credentials = aliyun.get_credentials();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(credentials.has_value()) << credentials.error().display();
  // The reply has no lifetime, so the client adds its own to the clock: 1800 s here and 3600 s for
  // S3 below.
  EXPECT_EQ(*credentials, (StsCredentials{"AK", "SK", "TK", "https://e.example", "cn-x", "b",
                                          clock_.now() + seconds(1800)}));
  // Only the Aliyun client prints the user id before it asks; the S3 output below consists of the
  // success line alone.
  EXPECT_EQ(out, "auth_context userId: \"u1\"\nSuccessfully obtained Aliyun STS credentials for bucket: b\n");

  AwsS3StsClient s3(auth(), make_sts_http_client(), clock_);
  testing::internal::CaptureStdout();
  auto s3_credentials = s3.get_credentials();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Successfully obtained AWS S3 STS credentials for bucket: b\n");
  ASSERT_TRUE(s3_credentials.has_value());
  EXPECT_EQ(s3_credentials->expiration, clock_.now() + seconds(3600));

  const std::string log = service_->get_control("/__control/sts");
  // The body is empty: the identity travels in the two x- headers only.
  EXPECT_NE(
      log.find(
          R"({"headers":{"accept":"*/*","content-type":"application/x-www-form-urlencoded; charset=utf-8",)"
          R"("x-user-id":"u1","x-token":"t1"},"problems":[],"bodyLength":0})"),
      std::string::npos)
      << log;
  // Neither request in the log may carry an Expect header.
  EXPECT_EQ(log.find("expect"), std::string::npos) << log;
}

TEST_F(StsClientTest, FailedRepliesGiveTheirErrorsWithoutSecrets) {
  // Both secrets contain the word SECRET, so a single search finds a leak of either one.
  const std::string result =
      R"({"bucket":"b","stsAccessSecurityToken":"TOKEN-SECRET","stsEndPoint":"e","stsRegion":"r",)"
      R"("stsAccessKeyId":"i","stsAccessKeySecret":"KEY-SECRET","key":"k"})";
  struct Case {
    std::string reply;
    std::string display;  // exact, or a prefix when it ends in "..."
  };
  // The status is judged before the body: the 500 reply holds code 0 and a full result, yet it
  // fails on its status. A 204 counts as success and then fails as JSON because it is empty. Two
  // bodies break off or are HTML with a secret inside, to show that a parse error does not quote
  // them.
  const std::vector<Case> cases = {
      {R"({"body":"{\"code\":\"+100003\",\"message\":\"bad\"}"})",
       "Authentication error: Authentication failed: bad. Please check your user credentials in the store."},
      {R"({"status":500,"code":0,"result":)" + result + "}",
       "Network error: STS API request failed with status: 500 Internal Server Error"},
      {R"({"status":401})", "Network error: STS API request failed with status: 401 Unauthorized"},
      {R"({"code":0,"omitResult":true})", "Network error: STS API response missing result data"},
      {R"({"code":-1,"message":"m"})", "Network error: STS API returned error code -1: m"},
      {R"({"body":"{\"code\":0,\"message\":\"m\",\"result\":{\"stsAccessKeySecret\":\"KEY-SECRET\",\"x\" 1}}"})",
       "Network error: Failed to parse STS response JSON: ..."},
      {R"({"status":200,"body":"<html>TOKEN-SECRET</html>","contentType":"text/html"})",
       "Network error: Failed to parse STS response JSON: ..."},
      {R"({"status":204,"body":""})", "Network error: Failed to parse STS response JSON: ..."},
  };
  for (const Case& c : cases) {
    script("[" + c.reply + "]");
    AliyunStsClient client(auth(), make_sts_http_client(), clock_);
    testing::internal::CaptureStdout();
    auto credentials = client.get_credentials();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(credentials.has_value()) << c.reply;
    const std::string display = credentials.error().display();
    if (c.display.ends_with("...")) {
      // Removes the three dots and compares the rest as a prefix, since the parser's detail
      // differs from body to body.
      EXPECT_TRUE(display.starts_with(c.display.substr(0, c.display.size() - 3))) << display;
    } else {
      EXPECT_EQ(display, c.display);
    }
    EXPECT_EQ(display.find("SECRET"), std::string::npos) << display;
    // The user id line is printed before the outcome is known, so it appears for failures too,
    // while the success line must not.
    EXPECT_EQ(out, "auth_context userId: \"u1\"\n") << c.reply;
  }
}

TEST_F(StsClientTest, RequestsThatCannotBeSentFailBeforeReachingTheService) {
  // A line break in a header value could start a second header, so the request is refused before
  // sending. The printed id shows the break as an escaped \n and stays on one line.
  AliyunStsClient bad_header(auth("u1\nInjected: 1", "t1"), make_sts_http_client(), clock_);
  testing::internal::CaptureStdout();
  auto refused = bad_header.get_credentials();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "auth_context userId: \"u1\\nInjected: 1\"\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Failed to request STS credentials: "))
      << refused.error().message();
  // The refusal happens in the client: nothing reached the service.
  EXPECT_EQ(calls(), 0);

  // The refused value is the token itself, so the error must not repeat it.
  AwsS3StsClient secret_token(auth("u1", "tok\r\nen-SECRET"), make_sts_http_client(), clock_);
  auto also_refused = secret_token.get_credentials();
  ASSERT_FALSE(also_refused.has_value());
  EXPECT_EQ(also_refused.error().message().find("SECRET"), std::string::npos);

  // A closed port: nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind and getsockname reads it back. The
  // socket never listens and is closed, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  AwsS3StsClient unreachable(
      AuthContext{"u1", "t1", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
      make_sts_http_client(), clock_);
  auto unsent = unreachable.get_credentials();
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().kind(), CommandError::Kind::Network);
  EXPECT_TRUE(
      unsent.error().message().starts_with("Failed to request STS credentials: error sending request"));
}

TEST_F(StsClientTest, ASlowServiceRunsIntoTheClientsTimeLimit) {
  script(R"([{"delayMs":1500}])");
  // The reply takes 1500 ms and the client waits 300 ms, so the limit is hit with a wide margin
  // and the test stays short.
  AwsS3StsClient client(auth(), support::http::Client({.timeout = std::chrono::milliseconds(300)}), clock_);
  auto credentials = client.get_credentials();
  ASSERT_FALSE(credentials.has_value());
  EXPECT_TRUE(credentials.error().message().starts_with("Failed to request STS credentials: "))
      << credentials.error().message();
  EXPECT_NE(credentials.error().message().find("operation timed out"), std::string::npos);
}

TEST_F(StsClientTest, CacheServesCredentialsUntilThreeHundredSecondsBeforeExpiry) {
  // The cache owns the client, and both use the same clock; otherwise the expiry set by one would
  // not fit the age judged by the other.
  CachedStsProvider cache(std::make_unique<AwsS3StsClient>(auth(), make_sts_http_client(), clock_), clock_);
  EXPECT_EQ(cache.provider_type(), OssProvider::AwsS3);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cache.get_credentials().has_value());
  ASSERT_TRUE(cache.get_credentials().has_value());
  // The second request was answered from the slot.
  EXPECT_EQ(calls(), 1);

  clock_.advance(seconds(3600 - 301));  // 301 s left: still served
  ASSERT_TRUE(cache.get_credentials().has_value());
  EXPECT_EQ(calls(), 1);
  clock_.advance(seconds(1));  // exactly 300 s left: stale
  auto fresh = cache.get_credentials();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(calls(), 2);
  // The new expiry counts from the advanced clock, not from the first fetch.
  EXPECT_EQ(fresh->expiration, clock_.now() + seconds(3600));

  // A failing source leaves the held credentials in place; the next call asks again.
  clock_.advance(seconds(3400));
  // Of 3600 s only 200 s are left, which is below the 300 s margin. The held credentials have not
  // expired yet, but the cache returns the error instead of falling back to them.
  script(R"([{"code":-1,"message":"down"}])");
  auto failed = cache.get_credentials();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandError::network("STS API returned error code -1: down"));
  ASSERT_TRUE(cache.get_credentials().has_value());
  // The failed attempt was the third call and this successful one the fourth.
  EXPECT_EQ(calls(), 4);

  // A copy starts empty and fetches on its own; the original keeps serving from its slot.
  auto copy = cache.clone_box();
  ASSERT_TRUE(copy->get_credentials().has_value());
  ASSERT_TRUE(cache.get_credentials().has_value());
  (void)testing::internal::GetCapturedStdout();
  // Only the copy added a call. Had the original lost its slot through cloning, the count would be
  // 6.
  EXPECT_EQ(calls(), 5);
  EXPECT_EQ(copy->provider_type(), OssProvider::AwsS3);
}

TEST(NeedsRefreshTest, StaleFromThreeHundredSecondsBeforeExpiration) {
  const support::UtcTime now = support::from_unix_nanos(1'700'000'000'000'000'000);
  StsCredentials c;
  // The limit itself belongs to the stale side: exactly 300 s left needs a refresh, one nanosecond
  // more does not. A negative remainder, after expiry, is stale as well.
  const std::vector<std::pair<std::chrono::nanoseconds, bool>> cases = {
      {seconds(299), true},
      {seconds(300), true},
      {seconds(300) + std::chrono::nanoseconds(1), false},
      {seconds(301), false},
      {-seconds(5), true}};
  for (const auto& [left, stale] : cases) {
    c.expiration = now + left;
    EXPECT_EQ(needs_refresh(c, now), stale) << left.count();
  }
}

}  // namespace
}  // namespace tessora::upload
