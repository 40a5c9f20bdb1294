/*
 * Checks an upload configuration one rule at a time and returns the message of the first rule it
 * breaks, so later checks can rely on earlier ones.
 */
#include "upload/manager/config.hpp"

namespace tessora::upload {

std::expected<void, std::string> UploadConfig::validate() const {
  auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  if (chunk_size == 0) return fail("Chunk size cannot be zero");
  if (chunk_size < kMiB) return fail("Chunk size should be at least 1MB");
  if (max_concurrent_uploads == 0) return fail("Max concurrent uploads cannot be zero");
  if (max_chunks_per_task == 0) return fail("Max concurrent chunks per task cannot be zero");
  if (max_global_concurrent_chunks == 0) return fail("Max global concurrent chunks cannot be zero");
  // Written as a division so a huge product cannot wrap around and pass.
  if (max_global_concurrent_chunks / max_chunks_per_task < max_concurrent_uploads) {
    // Parts per task is known to be non-zero here, so the division is defined. The defaults pass
    // with 15 / 3 = 5 against 5 uploads; 14 would give 4 and fail.
    return fail("Global concurrent chunks should be >= uploads * chunks_per_task");
  }
  if (connection_timeout == 0) return fail("Connection timeout cannot be zero");
  if (memory_limit < 64 * kMiB) return fail("Memory limit should be at least 64MB");
  return {};
}

}  // namespace tessora::upload
