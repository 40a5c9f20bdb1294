#include "support/paths.hpp"

namespace tessora::support {

std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path) {
  // On POSIX the native form is the bytes as stored; checking them avoids any locale-dependent conversion.
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return bytes;
}

bool has_dot_segment(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tessora::support
