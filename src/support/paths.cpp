#include "support/paths.hpp"

namespace tessora::support {

std::expected<std::string, std::string> path_to_utf8(const std::filesystem::path& path) {
  // On POSIX the native form is the bytes as stored; checking them avoids any locale-dependent conversion.
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return bytes;
}

}  // namespace tessora::support
