// The build region: which object store this build uploads to. "mainland" means Alibaba Cloud OSS, every other
// text (this build: "oversea", CMake cache variable TESSORA_BUILD_REGION) means Amazon S3.
//
// Owns only the region text and the test on it; it must not choose store files or providers itself.
// Thread safety: build_region() initialises once under a one-time guard; concurrent first readers wait.
#pragma once

#include <string>
#include <string_view>

namespace tessora::upload {

// The build-time region text, computed on first use and unchanged afterwards. Test-hooks builds take
// TESSORA_BUILD_REGION from the environment when it is set and not empty.
[[nodiscard]] const std::string& build_region();

// False only when `region` is exactly "mainland" (same bytes, case-sensitive).
[[nodiscard]] bool is_oversea_region(std::string_view region);
// is_oversea_region(build_region()).
[[nodiscard]] bool is_oversea_region();

}  // namespace tessora::upload
