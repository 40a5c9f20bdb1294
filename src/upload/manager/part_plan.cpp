/*
 * Picks the part size for a multipart upload by file size class and raises it when the plan would
 * exceed the part limit.
 */
#include "upload/manager/part_plan.hpp"

#include <algorithm>

#include "upload/manager/config.hpp"

namespace tessora::upload {

std::uint64_t choose_part_size(std::uint64_t file_size, std::uint64_t chunk_size) {
  constexpr std::uint64_t kFloor = 5 * kMiB;
  std::uint64_t size = 0;
  if (file_size < 100 * kMiB) {
    size = std::min<std::uint64_t>(chunk_size, 8 * kMiB);
  } else if (file_size < kGiB) {
    size = chunk_size;
  } else {
    size = chunk_size <= 16 * kMiB ? 16 * kMiB : chunk_size;
  }
  // Also prevents a zero divisor when chunk_size is 0.
  size = std::max(size, kFloor);
  const std::uint64_t parts = file_size / size + (file_size % size != 0 ? 1 : 0);
  if (parts <= kMaxPartsPerPlan) return size;
  // ceil(file_size / kMaxPartsPerPlan) rounded up to whole MiB.
  const std::uint64_t needed = file_size / kMaxPartsPerPlan + (file_size % kMaxPartsPerPlan != 0 ? 1 : 0);
  // For 200 GiB at 16 MiB, 12800 parts are too many; needed is 21474837 bytes, giving 21 MiB.
  return (needed / kMiB + (needed % kMiB != 0 ? 1 : 0)) * kMiB;
}

}  // namespace tessora::upload
