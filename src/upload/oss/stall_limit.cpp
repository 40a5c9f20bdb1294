/*
 * Settles the stall limit on the first call and returns that same value to later callers.
 */
#include "upload/oss/stall_limit.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "support/build_config.hpp"

namespace tessora::upload {

std::chrono::seconds storage_stall_limit() {
  static const std::chrono::seconds limit = [] {
    if constexpr (build::kTestHooks) {
      if (const char* value = std::getenv("TESSORA_STORAGE_STALL_SECONDS"); value != nullptr) {
        const std::string_view text(value);
        int seconds = 0;
        // The whole text must be consumed: "45" gives 45 s, while "45s", " 45", "0" and "3601"
        // leave the default in place.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 3600)
          return std::chrono::seconds(seconds);
      }
    }
    return kDefaultStallLimit;
  }();
  return limit;
}

}  // namespace tessora::upload
