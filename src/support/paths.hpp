// File-system paths as UTF-8 text, for records that store a path as a JSON string, and the lexical checks
// of texts that are to name local files.
//
// Owns only the conversion and the checks; it never touches the file system. Thread-safe.
#pragma once

#include "support/utf8.hpp"  // is_valid_utf8, for callers that check texts the same way

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessora::support {

// The path's bytes as text when they are valid UTF-8; otherwise fails with
// "path contains invalid UTF-8 characters". The path is not normalised.
[[nodiscard]] std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path);

// True when the text holds a NUL byte. The system reads a path only up to its first NUL, so such a text
// would name another file: it must never reach a system call.
[[nodiscard]] constexpr bool holds_nul(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

// True when a segment between "/" separators is "." or "..". The system resolves ".." after following the
// links before it, so no lexical reading of such a path is sure to name the place the system would use.
[[nodiscard]] bool has_dot_segment(std::string_view text) noexcept;

}  // namespace tessora::support
