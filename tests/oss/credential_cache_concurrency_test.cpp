// The credential caches under concurrent callers: every caller gets complete credentials, and copies of a
// provider share its cache while their STS sources keep their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/fake_clock.hpp"
#include "upload/oss/aliyun.hpp"
#include "upload/oss/aws_s3.hpp"
#include "upload/oss/sts/cached_sts_provider.hpp"

namespace tessora::upload {
namespace {

// A source that counts its fetches and hands out numbered credentials. Copies share the counter.
class CountingSource final : public StsProvider {
 public:
  // The clock is held by reference, so it must outlive the source and its copies; the tests
  // declare it first for that reason.
  CountingSource(std::shared_ptr<std::atomic<int>> fetches, support::Clock& clock)
      : fetches_(std::move(fetches)), clock_(clock) {}
  // The same number goes into the key id and the bucket, so a reader can tell whether both fields
  // came from one fetch: id3 belongs with bucket-3. The atomic increment keeps the numbers unique
  // across threads. Each set expires 1800 seconds after the fetch on the manual clock.
  std::expected<StsCredentials, CommandError> get_credentials() override {
    const int n = ++*fetches_;
    return StsCredentials{"id" + std::to_string(n),
                          "secret",
                          "token",
                          "http://localhost:9",
                          "cn-x",
                          "bucket-" + std::to_string(n),
                          clock_.now() + std::chrono::seconds(1800)};
  }
  OssProvider provider_type() const override { return OssProvider::Aliyun; }
  std::unique_ptr<StsProvider> clone_box() const override {
    return std::make_unique<CountingSource>(fetches_, clock_);
  }

 protected:
  support::Clock& clock() const override { return clock_; }

 private:
  std::shared_ptr<std::atomic<int>> fetches_;
  support::Clock& clock_;
};

TEST(CredentialCacheConcurrencyTest, ConcurrentReadersSeeWholeCredentials) {
  test::ManualClock clock;
  auto fetches = std::make_shared<std::atomic<int>>(0);
  CachedStsProvider cache(std::make_unique<CountingSource>(fetches, clock), clock);
  std::atomic<int> torn{0};
  {
    // The vector of jthreads joins at the end of the block, so the counters are final when they
    // are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto c = cache.get_credentials();
          // Cutting off the two letters of "id" leaves the fetch number, which must match the
          // bucket's. A mix of two fetches counts as torn, and so does an error.
          if (!c || c->bucket != "bucket-" + c->access_key_id.substr(2)) ++torn;
          // Each thread advances the clock at i = 0, 50, 100 and 150, so eight threads move it 32
          // x 400 = 12800 seconds in all. That is well past the 1800-second lifetime, so
          // credentials expire while others read.
          if (i % 50 == 0) clock.advance(std::chrono::seconds(400));
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(fetches->load(), 1);
}

TEST(CredentialCacheConcurrencyTest, CachesEmptiedWhileReadersFetchStillHandOutWholeCredentials) {
  test::ManualClock clock;
  auto fetches = std::make_shared<std::atomic<int>>(0);
  // The S3 chain: the credentials provider's cache over the STS cache over the source.
  CustomCredentialsProvider chain(
      std::make_unique<CachedStsProvider>(std::make_unique<CountingSource>(fetches, clock), clock), clock);
  std::atomic<int> torn{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Two of the six threads empty the caches on every tenth pass. The clock stands still in
          // this test, so expiry plays no part in later fetches.
          if (t < 2 && i % 10 == 0) chain.forget_cached();
          auto c = chain.get_credentials();
          if (!c || c->bucket != "bucket-" + c->access_key_id.substr(2)) ++torn;
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(fetches->load(), 1);  // every forget reaches past both caches
  // With the threads joined the count is stable, so one forget followed by one read must add
  // exactly one fetch.
  const int before = fetches->load();
  chain.forget_cached();
  ASSERT_TRUE(chain.get_credentials());
  EXPECT_EQ(fetches->load(), before + 1);
}

TEST(CredentialCacheConcurrencyTest, ProviderCopiesShareOneCacheAndRefreshTogether) {
  test::ManualClock clock;
  test::ManualSleeper sleeper;
  auto fetches = std::make_shared<std::atomic<int>>(0);
  auto provider = AliyunOssProvider::create(std::make_unique<CountingSource>(fetches, clock),
                                            ProviderClocks{&clock, &sleeper});
  ASSERT_TRUE(provider.has_value());
  std::vector<std::unique_ptr<StorageProvider>> copies;
  for (int i = 0; i < 6; ++i) copies.push_back((*provider)->clone_box());
  {
    std::vector<std::jthread> threads;
    for (auto& copy : copies) {
      // The thread gets a bare pointer, which stays valid because copies is declared outside the
      // block in which the threads join. The cast holds because each copy was cloned from an
      // AliyunOssProvider.
      threads.emplace_back([&clock, p = static_cast<AliyunOssProvider*>(copy.get())] {
        for (int i = 0; i < 100; ++i) {
          auto url = p->object_url("k");
          ASSERT_TRUE(url.has_value());
          ASSERT_TRUE(url->starts_with("http://bucket-"));
          // The first fetch happens before any advance, and six advances of 1600 seconds make
          // 9600, so its credentials must lapse and at least one more fetch follow.
          if (i == 50) clock.advance(std::chrono::seconds(1600));
        }
      });
    }
  }
  const int after = fetches->load();
  EXPECT_GE(after, 2);
  // The copy's credentials are the original's: one cache for all.
  auto original = (*provider)->get_cached_credentials();
  auto copied = static_cast<AliyunOssProvider*>(copies[0].get())->get_cached_credentials();
  ASSERT_TRUE(original && copied);
  EXPECT_EQ(original->access_key_id, copied->access_key_id);
  // Neither read above caused a fetch, so the matching ids came out of the shared cache.
  EXPECT_EQ(fetches->load(), after);
}

}  // namespace
}  // namespace tessora::upload
