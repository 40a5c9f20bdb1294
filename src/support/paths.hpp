// File-system paths as UTF-8 text, for records that store a path as a JSON string.
//
// Owns only the conversion; it never touches the file system. Thread-safe.
#pragma once

#include "support/utf8.hpp"  // is_valid_utf8, for callers that check texts the same way

#include <expected>
#include <filesystem>
#include <string>

namespace tessora::support {

// The path's bytes as text when they are valid UTF-8; otherwise fails with
// "path contains invalid UTF-8 characters". The path is not normalised.
[[nodiscard]] std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path);

}  // namespace tessora::support
