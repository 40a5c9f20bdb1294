// The one opened file of a multipart run: every part is read from this descriptor, and the file is judged
// against the identity it had when the run opened it (size, modification time, device and inode), both
// through the descriptor (written in place, truncated, grown) and through its path (replaced by a rename).
//
// Owns the descriptor (closed when the object goes); knows nothing of parts, stores or tasks.
// Thread safety: every member may be called from several threads at once (pread and fstat only).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "upload/task/error.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

class RunFile {
 public:
  // Opens `path` for reading without blocking (a FIFO put in its place cannot hold the run). Errors: Io
  // with the system's text, Io "Not a regular file: <path>" for anything but a regular file.
  [[nodiscard]] static std::expected<std::shared_ptr<RunFile>, CommandError> open(const std::string& path);

  ~RunFile();
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_; }
  // What the file was when it was opened.
  [[nodiscard]] const FileIdentity& opened() const { return opened_; }

  // None while the file is still `expected` through the descriptor and through its path; else the File
  // error that says how it changed: "File changed during the upload: <path> (size <a> -> <b> bytes)" for a
  // size change, "(modified)" for a new modification time, "(replaced)" for another file at the path,
  // "(removed)" for none.
  [[nodiscard]] std::optional<CommandError> changed_from(const FileIdentity& expected) const;

 private:
  RunFile(std::string path, int fd, FileIdentity opened) : path_(std::move(path)), fd_(fd), opened_(opened) {}
  std::string path_;
  int fd_ = -1;
  FileIdentity opened_;
};

// The identity of the file `fd` refers to, or none when fstat fails.
[[nodiscard]] std::optional<FileIdentity> identity_of_fd(int fd);

}  // namespace tessora::upload
