// Parallel part uploads on one S3 provider and its copies share the credential caches and the connection
// pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/test_http_server.hpp"
#include "upload/oss/aws_s3.hpp"

namespace tessora::upload {
namespace {

// Runs part uploads from several threads through one S3 provider and its copy, and counts what
// reaches the STS source and the local test server. CountingSts stands in for the credential
// service: it hands out credentials valid for an hour and counts fetches in a counter that its
// clones share. The server answers with an ETag derived from the part number, so a reply that
// reached the wrong caller would show.
class CountingSts final : public StsProvider {
 public:
  explicit CountingSts(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  std::expected<StsCredentials, CommandError> get_credentials() override {
    ++*calls_;
    return StsCredentials{"ASIAFAKE",
                          "secret",
                          "token",
                          "",
                          "us-east-1",
                          "tessora-test",
                          support::now_utc() + std::chrono::hours(1)};
  }
  OssProvider provider_type() const override { return OssProvider::AwsS3; }
  std::unique_ptr<StsProvider> clone_box() const override { return std::make_unique<CountingSts>(calls_); }

 protected:
  support::Clock& clock() const override { return support::system_clock(); }

 private:
  // Shared ownership keeps one total, however often the provider clones its source.
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST(S3ProviderConcurrencyTest, ParallelPartUploadsOnCopiesShareTheCaches) {
  test::TestHttpServer store([](const test::RecordedRequest& request) {
    auto reply = test::ScriptedReply::with_status(200);
    // Skips the 11 characters of "partNumber=" and cuts at the next &, so part 7 is answered with
    // "etag-7" in quotes.
    const auto number = request.target.substr(request.target.find("partNumber=") + 11);
    reply.headers = {{"ETag", "\"etag-" + number.substr(0, number.find('&')) + "\""}};
    return reply;
  });
  ::setenv("AWS_ENDPOINT_URL_S3", store.url("").c_str(), 1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Created after the endpoint variable is set, so that the uploads go to the local server.
  const AwsS3Provider provider(std::make_unique<CountingSts>(calls));
  const auto copy = provider.clone_box();
  const auto body = std::make_shared<const Bytes>(64 * 1024, 'p');

  constexpr int kThreads = 6;
  constexpr int kPartsPerThread = 5;
  std::atomic<int> ok{0};
  {
    // Leaving this scope joins the threads, so the variable is removed and the counters are read
    // only after the last upload.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads use the original and odd ones the copy, three each.
        const StorageProvider& target = t % 2 == 0 ? static_cast<const StorageProvider&>(provider) : *copy;
        for (int i = 0; i < kPartsPerThread; ++i) {
          // Gives every upload its own number from 1 to 30: thread 0 sends 1 to 5, thread 5 sends
          // 26 to 30.
          const auto number = static_cast<std::uint32_t>(t * kPartsPerThread + i + 1);
          auto part = target.upload_part("k", "u", number, body);
          if (part && part->etag == "\"etag-" + std::to_string(number) + "\"" && part->size == body->size())
            ++ok;
        }
      });
    }
  }
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(ok.load(), kThreads * kPartsPerThread);
  EXPECT_EQ(store.request_count(), static_cast<std::size_t>(kThreads * kPartsPerThread));
  // Callers that find the caches empty at the same moment each fetch (no single flight), but never more
  // than one fetch per caller and cache level.
  EXPECT_GE(calls->load(), 1);
  // Six threads and two cache levels allow 12 fetches at most, against 30 uploads.
  EXPECT_LE(calls->load(), 2 * kThreads);
  EXPECT_LT(store.connection_count(), store.request_count()) << "connections are reused";
}

}  // namespace
}  // namespace tessora::upload
