// The JSON reader with another value limit than json::kMaxValues, for tests of the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "support/json.hpp"

namespace tessora::json {

[[nodiscard]] std::expected<Value, Error> parse_with_limit(std::string_view text, std::size_t max_values);

}  // namespace tessora::json
