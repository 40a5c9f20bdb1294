// Part planning of new tasks: the part size chosen from the file size and the configured part size, bounded
// so that no plan holds more than kMaxPartsPerPlan parts.
//
// Owns only the arithmetic; building the task and its part list is UploadTask::make (types.hpp).
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace tessora::upload {

// The object stores accept at most this many parts in one multipart upload.
inline constexpr std::uint64_t kMaxPartsPerPlan = 10'000;

// Below 100 MiB the smaller of `chunk_size` and 8 MiB; from 100 MiB below 1 GiB `chunk_size`; from 1 GiB
// 16 MiB unless `chunk_size` is larger; never less than 5 MiB. When that size would need more than
// kMaxPartsPerPlan parts, the smallest multiple of 1 MiB that fits them instead.
[[nodiscard]] std::uint64_t choose_part_size(std::uint64_t file_size, std::uint64_t chunk_size);

}  // namespace tessora::upload
