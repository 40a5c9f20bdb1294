/*
 * Opens a regular file once for a run and later decides whether it is still the same file.
 * RunFile::open takes a FileIdentity from the fstat of the new descriptor; changed_from takes a
 * fresh one through the descriptor, then another through the path, and compare checks each against
 * the expected one. The first difference found becomes the File error.
 */
#include "upload/transfer/run_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/paths.hpp"

namespace tessora::upload {

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  f.modified_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

CommandError changed(std::string_view path, std::string_view how) {
  return CommandError::file(fmt::format("File changed during the upload: {} ({})", path, how));
}

std::optional<CommandError> compare(std::string_view path, const FileIdentity& now,
                                    const FileIdentity& expected) {
  // Size goes first because its message carries both numbers: 100 bytes expected and 150 found
  // gives "size 100 -> 150 bytes", even when the inode or time differs too.
  if (now.size != expected.size) {
    return changed(path, fmt::format("size {} -> {} bytes", expected.size, now.size));
  }
  // An inode number is unique only within its device, so both have to match.
  if (now.device != expected.device || now.inode != expected.inode) return changed(path, "replaced");
  if (now.modified_s != expected.modified_s || now.modified_ns != expected.modified_ns) {
    return changed(path, "modified");
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::expected<std::shared_ptr<RunFile>, CommandError> RunFile::open(const std::string& path) {
  const auto not_a_file = [&] {
    return CommandError::from_io_error(fmt::format("Not a regular file: {}", path));
  };
  if (support::holds_nul(path)) return std::unexpected(not_a_file());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(CommandError::from_io_error(std::error_code(errno, std::generic_category())));
  struct stat st {};
  // The type is judged on the descriptor, not on the path, so the file checked is the one that
  // will be read. No object owns the descriptor yet, so this exit closes it itself.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_a_file());
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<RunFile>(new RunFile(path, fd, identity_of(st)));
}

RunFile::~RunFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<CommandError> RunFile::changed_from(const FileIdentity& expected) const {
  // Through the descriptor: written in place, truncated or grown.
  auto through_fd = identity_of_fd(fd_);
  if (!through_fd) return changed(path_, "unreadable");
  if (auto differs = compare(path_, *through_fd, expected)) return differs;
  // Through the path: another file renamed over it, or none left.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return changed(path_, "removed");
  return compare(path_, identity_of(st), expected);
}

}  // namespace tessora::upload
