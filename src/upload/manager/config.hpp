// UploadConfig: the one record of upload settings (part size, concurrency limits, task retries and two
// limits only validation reads) and its validation.
//
// Owns the default value the shell builds at start-up and the eight checks of `validate`. It knows nothing of
// tasks, storage or threads; no operation changes a configuration while the program runs.
//
// Thread safety: plain value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tessora::upload {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kGiB = 1'073'741'824;

struct UploadConfig {
  std::uint64_t chunk_size = 8 * kMiB;
  std::uint64_t max_concurrent_uploads = 5;
  std::uint64_t max_chunks_per_task = 3;
  std::uint64_t max_global_concurrent_chunks = 15;
  std::uint64_t connection_timeout = 30;
  std::uint64_t memory_limit = 512 * kMiB;
  std::uint32_t max_retries = 3;

  // Success, or the message of the first failing check in the fixed order: part size zero, part size below
  // 1 MiB, the three concurrency limits zero, the global part limit below uploads x parts per task, the
  // connection timeout zero, the memory limit below 64 MiB. Changes nothing, logs nothing.
  [[nodiscard]] std::expected<void, std::string> validate() const;

  friend bool operator==(const UploadConfig&, const UploadConfig&) = default;
};

}  // namespace tessora::upload
