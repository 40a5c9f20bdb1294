// The stall limit of every storage and STS request: a request that moves no byte for this long (less than
// one byte a second, libcurl's low-speed limit) fails as a time-out, which the callers treat as a network
// failure and retry. A request that keeps moving, however slowly, has no wall-clock limit from it.
#pragma once

#include <chrono>

namespace tessora::upload {

inline constexpr std::chrono::seconds kDefaultStallLimit{30};

// kDefaultStallLimit; in test-hook builds the whole seconds of TESSORA_STORAGE_STALL_SECONDS when it holds
// a number from 1 to 3600. Read once per process.
[[nodiscard]] std::chrono::seconds storage_stall_limit();

}  // namespace tessora::upload
