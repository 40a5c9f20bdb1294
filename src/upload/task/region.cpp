#include "upload/task/region.hpp"

#include <cstdlib>

#include "support/build_config.hpp"

namespace tessora::upload {

const std::string& build_region() {
  // Function-local static: initialised exactly once, other first readers wait for it.
  static const std::string region = [] {
    if constexpr (build::kTestHooks) {
      if (const char* value = std::getenv("TESSORA_BUILD_REGION"); value != nullptr && *value != '\0')
        return std::string(value);
    }
    return std::string(build::kBuildRegion);
  }();
  return region;
}

bool is_oversea_region(std::string_view region) {
  return region != "mainland";
}

bool is_oversea_region() {
  return is_oversea_region(build_region());
}

}  // namespace tessora::upload
