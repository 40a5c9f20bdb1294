/*
 * Withholds group and other access: restrict_new_files sets the mask for what the process creates
 * later, while make_private corrects a tree that exists. The latter passes the root, then the
 * entries below it, to restrict_entry and counts the changes. An entry that fails does not end the
 * walk; the first failure is returned in place of the count, and changes already made stay.
 */
#include "support/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace tessora::support {
namespace {

// Changes one entry's mode when it has group or other bits; false when it was left alone.
std::expected<bool, std::string> restrict_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;  // gone since it was listed
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  // chmod follows links, so going on would change the target, which may lie outside the tree.
  if (S_ISLNK(st.st_mode)) return false;
  const mode_t current = st.st_mode & 07777;
  // A file keeps just its owner bits, so 0644 becomes 0600 and 0444 becomes 0400; a directory gets
  // 0700 even from 0500.
  const mode_t wanted = S_ISDIR(st.st_mode) ? mode_t{0700} : (current & 0700);
  if (current == wanted) return false;
  if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return true;
}

}  // namespace

void restrict_new_files() {
  ::umask(077);
}

std::expected<std::size_t, std::string> make_private(const std::filesystem::path& dir) {
  std::size_t changed = 0;
  std::optional<std::string> first_failure;
  auto note = [&](std::expected<bool, std::string> r) {
    if (!r) {
      if (!first_failure) first_failure = r.error();
    } else if (*r) {
      ++changed;
    }
  };
  note(restrict_entry(dir));
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (!first_failure) first_failure = ec.message();
      break;
    }
    // Runs before the increment opens a directory, so one that lacked owner read permission can
    // still be listed.
    note(restrict_entry(it->path()));
  }
  if (first_failure) return std::unexpected(*first_failure);
  return changed;
}

}  // namespace tessora::support
