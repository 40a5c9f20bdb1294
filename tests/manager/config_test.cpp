/*
 * Pins down the limits that UploadConfig::validate enforces and how a file is cut into parts. The
 * configuration tests start from the defaults, change a few fields and compare the first error
 * reported, so they fix the order of the checks as well as their texts. The plan tests pass a file
 * size and a configured part size to choose_part_size, then hand the result to UploadTask::make
 * and examine the chunks it lays out.
 */
#include "upload/manager/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "upload/manager/part_plan.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {
namespace {

TEST(UploadConfigTest, DefaultIsTheStartUpValueAndPasses) {
  const UploadConfig c;
  EXPECT_EQ(c.chunk_size, 8u * kMiB);
  EXPECT_EQ(c.max_concurrent_uploads, 5u);
  EXPECT_EQ(c.max_chunks_per_task, 3u);
  EXPECT_EQ(c.max_global_concurrent_chunks, 15u);
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_TRUE(c.validate());
}

TEST(UploadConfigTest, ValidateReportsTheFirstFailingCheckInOrder) {
  struct Case {
    const char* what;
    std::function<void(UploadConfig&)> change;
    const char* message;  // nullptr: passes
  };
  // The default global limit of 15 equals 5 uploads x 3 parts, so 14 is the first value that
  // fails. Zero uploads need a check of their own: the product would be 0 and the global
  // comparison would pass.
  const Case cases[] = {
      {"part size 1 MiB", [](UploadConfig& c) { c.chunk_size = kMiB; }, nullptr},
      {"part size below 1 MiB", [](UploadConfig& c) { c.chunk_size = kMiB - 1; },
       "Chunk size should be at least 1MB"},
      {"part size zero", [](UploadConfig& c) { c.chunk_size = 0; }, "Chunk size cannot be zero"},
      {"part size zero and no uploads",
       [](UploadConfig& c) {
         c.chunk_size = 0;
         c.max_concurrent_uploads = 0;
       },
       "Chunk size cannot be zero"},
      {"no uploads", [](UploadConfig& c) { c.max_concurrent_uploads = 0; },
       "Max concurrent uploads cannot be zero"},
      {"no parts per task", [](UploadConfig& c) { c.max_chunks_per_task = 0; },
       "Max concurrent chunks per task cannot be zero"},
      {"no global parts", [](UploadConfig& c) { c.max_global_concurrent_chunks = 0; },
       "Max global concurrent chunks cannot be zero"},
      {"global 14 of 5 x 3", [](UploadConfig& c) { c.max_global_concurrent_chunks = 14; },
       "Global concurrent chunks should be >= uploads * chunks_per_task"},
      {"product that would wrap",
       [](UploadConfig& c) {
         // 2^33 x 2^31 is 2^64, which wraps to 0 in 64 bits; a plain multiplication would then
         // accept the global limit of 15.
         c.max_concurrent_uploads = 1ull << 33;
         c.max_chunks_per_task = 1ull << 31;
       },
       "Global concurrent chunks should be >= uploads * chunks_per_task"},
      {"timeout zero and global too small",
       [](UploadConfig& c) {
         // Both fields are invalid here, which shows that the global limit is checked before the
         // timeout.
         c.connection_timeout = 0;
         c.max_global_concurrent_chunks = 14;
       },
       "Global concurrent chunks should be >= uploads * chunks_per_task"},
      {"timeout zero", [](UploadConfig& c) { c.connection_timeout = 0; },
       "Connection timeout cannot be zero"},
      {"memory 64 MiB", [](UploadConfig& c) { c.memory_limit = 64 * kMiB; }, nullptr},
      {"memory below 64 MiB", [](UploadConfig& c) { c.memory_limit = 64 * kMiB - 1; },
       "Memory limit should be at least 64MB"},
  };
  for (const Case& k : cases) {
    UploadConfig c;
    k.change(c);
    auto result = c.validate();
    if (k.message == nullptr) {
      EXPECT_TRUE(result) << k.what;
    } else {
      ASSERT_FALSE(result) << k.what;
      EXPECT_EQ(result.error(), k.message) << k.what;
    }
  }
}

TEST(PartPlanTest, PartSizeAndPlanFollowTheFileSize) {
  struct Case {
    std::uint64_t file_size;
    std::uint64_t chunk_size;
    std::uint64_t part_size;
    std::size_t parts;
    std::uint64_t last;
  };
  // The expected sizes change with the file size: 32 MiB is lowered to 8 MiB for a 99 MiB file but
  // kept at 100 MiB, 1 MiB is raised to 5 MiB, and at 1 GiB a configured 8 MiB becomes 16 MiB. The
  // last part takes the remainder: 99 MiB in 8 MiB parts is 12 full parts plus 3 MiB, so 13. In
  // the final row 16 MiB + 1 stays as configured, without rounding to a whole MiB.
  const Case cases[] = {
      {0, 8 * kMiB, 8 * kMiB, 0, 0},
      {99 * kMiB, 8 * kMiB, 8 * kMiB, 13, 3 * kMiB},
      {100 * kMiB, 8 * kMiB, 8 * kMiB, 13, 4 * kMiB},
      {kGiB - 1, 8 * kMiB, 8 * kMiB, 128, 8 * kMiB - 1},
      {kGiB, 8 * kMiB, 16 * kMiB, 64, 16 * kMiB},
      {10 * kGiB, 8 * kMiB, 16 * kMiB, 640, 16 * kMiB},
      {99 * kMiB, 32 * kMiB, 8 * kMiB, 13, 3 * kMiB},
      {100 * kMiB, 32 * kMiB, 32 * kMiB, 4, 4 * kMiB},
      {99 * kMiB, kMiB, 5 * kMiB, 20, 4 * kMiB},
      {kGiB, kMiB, 16 * kMiB, 64, 16 * kMiB},
      {kGiB, 16 * kMiB + 1, 16 * kMiB + 1, 64, kGiB - 63 * (16 * kMiB + 1)},
  };
  for (const Case& k : cases) {
    const std::uint64_t size = choose_part_size(k.file_size, k.chunk_size);
    EXPECT_EQ(size, k.part_size) << k.file_size;
    const UploadTask task = UploadTask::make("/f", "sync/f", k.file_size, size);
    ASSERT_EQ(task.chunks.size(), k.parts) << k.file_size;
    // An empty file has no chunks, and calling back() on an empty vector is undefined.
    if (k.parts > 0) {
      EXPECT_EQ(task.chunks.back().size, k.last) << k.file_size;
    }
  }
}

TEST(PartPlanTest, HugeFileIsPlannedInAtMostTenThousandWholeMebibyteParts) {
  const std::uint64_t file_size = 200 * kGiB;
  const std::uint64_t size = choose_part_size(file_size, 8 * kMiB);
  EXPECT_EQ(size % kMiB, 0u);
  // 200 GiB is 204,800 MiB; divided by 10,000 parts that is 20.48 MiB, rounded up to 21. The plan
  // then has 9,753 parts, the last one 8 MiB.
  EXPECT_EQ(size, 21 * kMiB);  // 20 MiB would need 10,240 parts
  const UploadTask task = UploadTask::make("/f", "sync/f", file_size, size);
  EXPECT_LE(task.chunks.size(), kMaxPartsPerPlan);
  // One MiB less per part would cover just 200,000 MiB in 10,000 parts, short of the file.
  EXPECT_LT((size - kMiB) * kMaxPartsPerPlan, file_size);  // the smallest MiB multiple that fits
  std::uint64_t sum = 0;
  // The sum catches a plan that loses or repeats bytes, which the part count alone would not show.
  for (const ChunkInfo& c : task.chunks) sum += c.size;
  EXPECT_EQ(sum, file_size);
  EXPECT_EQ(task.chunks.back().size, file_size - (task.chunks.size() - 1) * size);
}

}  // namespace
}  // namespace tessora::upload
