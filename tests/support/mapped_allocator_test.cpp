// The part-buffer allocator: freed mappings serve the next buffer of the same length, the cache stays
// within its limit, and buffers handed between threads keep their bytes.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/mapped_allocator.hpp"

namespace tessora::support {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
using Buffer = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;

TEST(MappedAllocatorTest, AFreedBufferServesTheNextOfTheSameLength) {
  if (kSanitizedHeap) GTEST_SKIP() << "AddressSanitizer builds take every buffer from its heap";
  const std::uint8_t* first = nullptr;
  {
    Buffer a(8 * kMiB, 1);
    first = a.data();
  }
  Buffer b(8 * kMiB);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(b[0], 0);  // value-initialised, whatever the mapping held before
  EXPECT_EQ(b[8 * kMiB - 1], 0);

  // Lengths are whole MiB: 3 MiB + 1 byte takes a 4 MiB mapping, never the cached 3 MiB one.
  const std::uint8_t* three = nullptr;
  {
    Buffer c(3 * kMiB);
    three = c.data();
  }
  Buffer d(3 * kMiB + 1, 7);
  EXPECT_NE(d.data(), three);
  EXPECT_EQ(d.back(), 7);
}

TEST(MappedAllocatorTest, TheCacheKeepsNoMoreThanItsLimit) {
  if (kSanitizedHeap) GTEST_SKIP() << "AddressSanitizer builds take every buffer from its heap";
  {
    std::vector<Buffer> many;
    for (int i = 0; i < 24; ++i) many.emplace_back(8 * kMiB);  // 192 MiB in use at once
  }
  EXPECT_LE(cached_buffer_bytes(), kMappedCacheBytes);
  EXPECT_GE(cached_buffer_bytes(), kMappedCacheBytes - 8 * kMiB);
}

TEST(MappedAllocatorTest, MappingsUnusedForTheIdleLimitGoBackToTheKernel) {
  if (kSanitizedHeap) GTEST_SKIP() << "AddressSanitizer builds take every buffer from its heap";
  { Buffer a(8 * kMiB); }
  EXPECT_GE(cached_buffer_bytes(), 8 * kMiB);
  std::this_thread::sleep_for(kMappedIdleLimit + std::chrono::milliseconds(200));
  Buffer other(2 * kMiB);  // another length: no cached mapping serves it, the idle ones go
  EXPECT_EQ(cached_buffer_bytes(), 0u);
}

TEST(MappedAllocatorTest, SmallBuffersWork) {
  Buffer small(4096, 9);
  small.push_back(1);
  EXPECT_EQ(small.size(), 4097u);
  EXPECT_EQ(small[100], 9);
}

TEST(MappedAllocatorConcurrencyTest, BuffersFreedOnOtherThreadsKeepTheirBytesUntilFreed) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 60; ++i) {
        const std::size_t size = (1 + static_cast<std::size_t>((t + i) % 3)) * kMiB;
        auto buffer = std::make_shared<Buffer>(size, static_cast<std::uint8_t>(t * 16 + i));
        // Freed on another thread while this one allocates again.
        std::thread other([buffer, &wrong, t, i] {
          const auto want = static_cast<std::uint8_t>(t * 16 + i);
          if ((*buffer)[0] != want || buffer->back() != want) ++wrong;
        });
        Buffer mine(size, 0xAB);
        if (mine.back() != 0xAB) ++wrong;
        other.join();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cached_buffer_bytes(), kMappedCacheBytes);
}

}  // namespace
}  // namespace tessora::support
