// The S3 provider against moto_server with signature checks on, fed temporary credentials from moto's own
// STS AssumeRole through the fake service's STS route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>

#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "upload/oss/aws_s3.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"
#include "upload/oss/sts/sts_client.hpp"

namespace tessora::upload {
namespace {

using test::MotoPeer;
using test::NodePeer;

// Takes the provider through whole object lifetimes (multipart upload, single put, abort, listing,
// presigning) and checks them by reading objects back or listing again. One store and one service
// process serve the whole suite, so tests keep to their own keys, and the STS state is set anew
// before each test. Providers are built as a cache over an STS client, so their signing
// credentials come through the service. Payloads come from a seeded generator and are the same on
// each run; it fills whole 8-byte words, so a size that is not a multiple of 8 ends in zero bytes.
SharedBytes random_bytes(std::size_t size, std::uint64_t seed) {
  auto bytes = std::make_shared<Bytes>(size);
  std::mt19937_64 engine(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = engine();
    std::memcpy(bytes->data() + i, &v, 8);
  }
  return bytes;
}

class S3ProviderMotoTest : public ::testing::Test {
 protected:
  // Starting the processes once for the suite saves starting them for each test. The store must be
  // up first, because the variable takes its endpoint.
  static void SetUpTestSuite() {
    moto_ = new MotoPeer();
    service_ = new NodePeer(test::source_path("tests/peers/fake-service/server.js"));
    ::setenv("AWS_ENDPOINT_URL_S3", moto_->endpoint().c_str(), 1);
  }
  // The variable goes before the servers do, so that nothing later in the process is pointed at a
  // stopped store.
  static void TearDownTestSuite() {
    ::unsetenv("AWS_ENDPOINT_URL_S3");
    delete service_;
    delete moto_;
  }

  // The reset comes first, so a test counts its STS calls from zero, and the right secret is
  // restored even after a test that chose the wrong one.
  void SetUp() override {
    service_->post_control("/__control/sts", R"({"reset": true})");
    use_moto_credentials(false);
  }
  void TearDown() override { service_->post_control("/__control/sts-moto", R"({"off": true})"); }

  // With wrong_secret set, the service hands out credentials whose signatures the store rejects.
  // Call it before a provider's first fetch, as credentials already cached would not change.
  static void use_moto_credentials(bool wrong_secret) {
    service_->post_control("/__control/sts-moto", test::fake_service_moto_mode(*moto_, wrong_secret));
  }

  // Each call builds new, empty caches, so one test's credentials do not carry over to the next.
  static std::unique_ptr<AwsS3Provider> make_provider() {
    auto sts = std::make_unique<CachedStsProvider>(
        std::make_unique<AwsS3StsClient>(AuthContext{"u1", "t1", service_->url()}));
    return std::make_unique<AwsS3Provider>(std::move(sts));
  }

  // The object's bytes as stored, read with fresh temporary credentials.
  static std::string stored(std::string_view key) {
    // Reads with a role assumed directly from the store and not through the provider, so a fault
    // in the provider's own requests cannot hide itself.
    const auto temporary = moto_->assume_role();
    const auto reply = moto_->signed_request(
        "s3", "GET", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
        {temporary.access_key_id, temporary.secret_access_key, temporary.session_token});
    // An EXPECT, because ASSERT macros need a function that returns void. On another status the
    // body is still returned and the caller's comparison fails too.
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }

  // Gives -1 when the state cannot be parsed, which matches no expected count.
  static int sts_calls() {
    auto state = json::parse(service_->get_control("/__control/sts"));
    return state ? static_cast<int>(state->find("calls")->as_number().u) : -1;
  }

  static MotoPeer* moto_;
  static NodePeer* service_;
};

MotoPeer* S3ProviderMotoTest::moto_ = nullptr;
NodePeer* S3ProviderMotoTest::service_ = nullptr;

// The copy runs over the whole range, so zero bytes inside binary data are kept. The pointer must
// not be null.
std::string text_of(const SharedBytes& bytes) {
  return {bytes->begin(), bytes->end()};
}

TEST_F(S3ProviderMotoTest, MultipartUploadOfTwentyMebibytesReadsBackIdentical) {
  constexpr std::size_t kMiB = 1 << 20;
  const auto provider = make_provider();
  const std::string key = "sync/multipart object.bin";
  // S3 wants at least 5 MiB in each part but the last, so 8, 8 and 4 MiB are valid and add up to
  // 20 MiB. The seeds differ, so swapped parts would show when the object is read back.
  const std::vector<SharedBytes> parts{random_bytes(8 * kMiB, 1), random_bytes(8 * kMiB, 2),
                                       random_bytes(4 * kMiB, 3)};

  auto upload_id = provider->initiate_multipart_upload(key, std::nullopt, nullptr);
  ASSERT_TRUE(upload_id) << upload_id.error().display();
  std::vector<CompletedPart> completed;
  // Part numbers start at 1 while the vector starts at 0, hence parts[n - 1].
  for (std::uint32_t n = 1; n <= parts.size(); ++n) {
    auto part = provider->upload_part(key, *upload_id, n, parts[n - 1]);
    ASSERT_TRUE(part) << part.error().display();
    EXPECT_EQ(part->part_number, n);
    EXPECT_EQ(part->size, parts[n - 1]->size());
    // The store's ETag for a part is the MD5 of its bytes in quotes, so this also proves that the
    // body arrived unchanged.
    EXPECT_EQ(part->etag, "\"" + support::md5_hex(text_of(parts[n - 1])) + "\"") << "quotes kept";
    completed.push_back({part->etag, n});
  }

  auto listing = provider->list_parts(key, *upload_id, std::nullopt, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->parts.size(), 3u);
  EXPECT_EQ(listing->max_parts, 1000u);
  EXPECT_FALSE(listing->is_truncated);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listing->parts[i].part_number, i + 1);
    EXPECT_EQ(listing->parts[i].etag, completed[i].etag);
    EXPECT_EQ(listing->parts[i].size, parts[i]->size());
  }
  // The marker is exclusive: a limit of 2 after part 1 gives a page that starts with part 2.
  auto page = provider->list_parts(key, *upload_id, 2, 1);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->max_parts, 2u);
  ASSERT_FALSE(page->parts.empty());
  EXPECT_EQ(page->parts.front().part_number, 2u);

  auto etag = provider->complete_multipart_upload(key, *upload_id, completed);
  ASSERT_TRUE(etag) << etag.error().display();
  // The ETag of a multipart object ends in a dash and the number of parts, here 3, and is not the
  // MD5 of the content.
  EXPECT_TRUE(etag->ends_with("-3\"")) << *etag;
  EXPECT_EQ(stored(key), text_of(parts[0]) + text_of(parts[1]) + text_of(parts[2]));
}

TEST_F(S3ProviderMotoTest, PutHeadAndDeleteOneObject) {
  const auto provider = make_provider();
  // The spaces in the key have to be encoded the same way in the URL and in the signed request, or
  // the store's signature check fails.
  const std::string key = "sync/dir with space/photo 1.jpg";
  const auto body = random_bytes(100'000, 7);
  const ObjectMetadataMap metadata{{"origin", "tessora"}, {"owner", "u1"}};

  auto etag = provider->put_object(key, body, std::string("image/jpeg"), &metadata);
  ASSERT_TRUE(etag) << etag.error().display();
  EXPECT_EQ(*etag, support::md5_hex(text_of(body))) << "quotes removed";
  EXPECT_EQ(stored(key), text_of(body));

  auto head = provider->head_object(key);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->size, body->size());
  EXPECT_EQ(head->content_type, "image/jpeg");
  // head_object also returns the ETag without quotes, so it can be compared directly with what
  // put_object returned.
  EXPECT_EQ(head->etag, *etag);
  EXPECT_TRUE(head->last_modified.has_value());
  EXPECT_EQ(head->metadata, metadata);

  ASSERT_TRUE(provider->delete_object(key)) << "delete";
  auto gone = provider->head_object(key);
  ASSERT_FALSE(gone);
  // A reply to HEAD has no body and so no NoSuchKey code. A missing object therefore shows up here
  // as a network error with NotFound, not as the config error that NoSuchKey maps to.
  EXPECT_EQ(gone.error(), CommandError::network("AWS S3 error: Service error: NotFound"));
}

TEST_F(S3ProviderMotoTest, AbortedUploadIsNotFoundAfterwards) {
  const auto provider = make_provider();
  const std::string key = "sync/aborted.bin";
  auto upload_id = provider->initiate_multipart_upload(key, std::nullopt, nullptr);
  ASSERT_TRUE(upload_id) << upload_id.error().display();
  ASSERT_TRUE(provider->abort_multipart_upload(key, *upload_id));

  // moto answers a part upload or completion of an aborted upload with a server fault, so those cases are
  // scripted in the client tests; listing shows the store's NoSuchUpload here.
  const std::string not_found = "Multipart upload not found: Service error: unhandled error (NoSuchUpload)";
  auto listing = provider->list_parts(key, *upload_id, std::nullopt, std::nullopt);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), CommandError::upload(not_found));

  // A second abort fails too. Its text names NoSuchUpload without the "unhandled error" wording
  // that listing uses, so the kind and the start of the message are checked.
  auto again = provider->abort_multipart_upload(key, *upload_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CommandError::Kind::Upload);
  EXPECT_TRUE(again.error().message().starts_with("Multipart upload not found: Service error: NoSuchUpload"))
      << again.error().message();
}

TEST_F(S3ProviderMotoTest, OpenUploadsOfAKeyAreListedAndGoOnceAborted) {
  auto provider = make_provider();
  // Two uploads of one key may be open at once, each with its own id. The third, under another
  // key, must stay out of the listing.
  auto first = provider->initiate_multipart_upload("open/a.bin", std::nullopt, nullptr);
  auto second = provider->initiate_multipart_upload("open/a.bin", std::nullopt, nullptr);
  auto other = provider->initiate_multipart_upload("other/b.bin", std::nullopt, nullptr);
  ASSERT_TRUE(first && second && other);
  auto listed = provider->list_multipart_uploads("open/a.bin");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  std::set<std::string> ids;
  for (const auto& u : *listed) {
    EXPECT_EQ(u.key, "open/a.bin");
    ids.insert(u.upload_id);
  }
  // Comparing sets leaves the order of the listing open.
  EXPECT_EQ(ids, (std::set<std::string>{*first, *second}));
  for (const auto& u : *listed) ASSERT_TRUE(provider->abort_multipart_upload(u.key, u.upload_id));
  auto after = provider->list_multipart_uploads("open/");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  // Leaves no open upload behind in the bucket that the other tests share.
  ASSERT_TRUE(provider->abort_multipart_upload("other/b.bin", *other));
}

// Attempt 1 is rejected, the refresh fetches again, attempt 2 is rejected with the same wrong
// secret, and the error is returned. That makes one refresh message, two failure messages and two
// STS calls.
TEST_F(S3ProviderMotoTest, WrongSecretIsRefreshedOnceThenReported) {
  use_moto_credentials(true);
  const auto provider = make_provider();
  log::CaptureSink logs;

  auto etag = provider->put_object("sync/never.bin", random_bytes(2048, 4), std::nullopt, nullptr);
  ASSERT_FALSE(etag);
  EXPECT_EQ(etag.error(),
            CommandError::network("AWS S3 error: Service error: unhandled error (SignatureDoesNotMatch)"));

  int refreshes = 0;
  int failures = 0;
  for (const auto& message : logs.messages()) {
    refreshes += message == "Authentication error detected, refreshing credentials and retrying";
    failures += message.starts_with("AWS S3 error details: ");
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(failures, 2) << "the first attempt and the one after the refresh";
  EXPECT_EQ(sts_calls(), 2) << "the refresh after a rejection fetches credentials from the service again";
  // Asked for after the STS calls are counted, since a fetch here would change the count.
  const auto temporary = provider->get_credentials();
  ASSERT_TRUE(temporary);
  for (const auto& message : logs.messages()) {
    EXPECT_EQ(message.find(temporary->security_token), std::string::npos) << message;
    EXPECT_EQ(message.find(temporary->access_key_secret), std::string::npos) << message;
    EXPECT_EQ(message.find("AWS4-HMAC-SHA256"), std::string::npos) << message;
  }
}

TEST_F(S3ProviderMotoTest, PresignedUrlsCarryTheTokenAndWorkForTheirMethod) {
  const auto provider = make_provider();
  const std::string key = "sync/presigned file.txt";
  auto put_url = provider->presigned_url(key, 600, PresignMethod::Put);
  auto get_url = provider->presigned_url(key, 600, PresignMethod::Get);
  auto delete_url = provider->presigned_url(key, 600, PresignMethod::Delete);
  ASSERT_TRUE(put_url && get_url && delete_url);
  // Comes from the same cache that signed the URLs, so its token can be looked for in all three.
  const auto credentials = provider->get_credentials();
  ASSERT_TRUE(credentials);
  for (const auto* url : {&*put_url, &*get_url, &*delete_url}) {
    EXPECT_TRUE(url->starts_with(moto_->endpoint() + "/" + moto_->bucket() + "/sync/presigned%20file.txt?"))
        << *url;
    // Temporary credentials are valid only together with their token, and a presigned request has
    // no headers to carry it, so it travels percent-encoded in the query.
    EXPECT_NE(url->find("X-Amz-Security-Token=" + support::http::percent_encode(credentials->security_token)),
              std::string::npos);
  }
  // The HTTP method is part of what is signed, so URLs for the same key and validity still differ.
  EXPECT_NE(*put_url, *get_url);
  EXPECT_NE(*get_url, *delete_url);

  // moto answers query-authenticated requests only with its checks off.
  moto_->set_checks(false);
  const support::http::Client client;
  const std::string body = "sent through a presigned URL";
  support::http::Request put{"PUT", *put_url, {}, support::http::bytes_of(body)};
  // The replies are collected first and checked only once the store's checks are on again. A
  // failed ASSERT returns from the test at once and would leave the shared store with its checks
  // off for the tests that follow.
  auto put_reply = client.send(put);
  support::http::Request get{"GET", *get_url};
  auto get_reply = client.send(get);
  support::http::Request del{"DELETE", *delete_url};
  auto delete_reply = client.send(del);
  // Sends the same GET again after the delete, so 404 shows that the object is really gone.
  auto after_reply = client.send(get);
  moto_->set_checks(true);

  ASSERT_TRUE(put_reply && get_reply && delete_reply && after_reply);
  EXPECT_EQ(put_reply->status, 200);
  EXPECT_EQ(get_reply->status, 200);
  EXPECT_EQ(std::string(get_reply->body.begin(), get_reply->body.end()), body);
  EXPECT_EQ(delete_reply->status, 204);
  EXPECT_EQ(after_reply->status, 404);
}

TEST_F(S3ProviderMotoTest, PresignValidityAndMethodAreChecked) {
  const auto provider = make_provider();
  const std::string too_long = "Invalid presigning config: `expires_in` must be no longer than one week";
  struct Case {
    std::uint64_t expires_in;
    PresignMethod method;
    std::optional<CommandError> error;
  };
  // One week is 7 * 24 * 3600 = 604800 seconds, which is still accepted, as is 0; one second more
  // is refused. POST with 604801 gets the validity error, so the validity is checked before the
  // method, and POST with 3600 gets as far as the method error.
  const std::vector<Case> cases{
      {604800, PresignMethod::Get, std::nullopt},
      {0, PresignMethod::Put, std::nullopt},
      {604801, PresignMethod::Get, CommandError::config(too_long)},
      {604801, PresignMethod::Delete, CommandError::config(too_long)},
      {604801, PresignMethod::Post, CommandError::config(too_long)},
      {3600, PresignMethod::Post, CommandError::config("POST method not supported for presigned URLs")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expires_in << " " << method_text(c.method));
    auto url = provider->presigned_url("sync/k", c.expires_in, c.method);
    if (c.error) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), *c.error);
    } else {
      ASSERT_TRUE(url) << url.error().display();
      // The validity goes into the URL as given, even 0.
      EXPECT_NE(url->find("X-Amz-Expires=" + std::to_string(c.expires_in)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessora::upload
