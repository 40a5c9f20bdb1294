// The local-file commands: "read_file_binary" (one chunk behind a 21-byte little-endian header),
// "write_at_position" (a raw block written at a byte position) and "remove_path", with the two request-header
// readers they share.
//
// Owns only the file access of one call; keeps nothing between calls (no open files, no chunk records).
// Paths from the interface are refused when they hold a NUL byte, are not absolute or have a "." or ".."
// segment; only regular files are read or written, and nothing under /proc, /sys or /dev is written. Log
// target "sync_lib::commands::file".
//
// Thread safety: every function may run on any thread at the same time; they block on file I/O, so callers
// run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "support/app_handle.hpp"

namespace tessora::commands {

// Size of the header in front of every "read_file_binary" reply.
inline constexpr std::size_t kFileChunkHeaderSize = 21;
// Most data bytes one "read_file_binary" reply carries (one read of the file layer).
inline constexpr std::uint64_t kMaxChunkRead = 2097152;
// Chunk size when the `chunk_size` header is missing.
inline constexpr std::uint64_t kDefaultChunkSize = 10485760;

// The header `name` as an unsigned decimal ("+" allowed in front). Failure texts: "Missing '<name>' header",
// "Invalid UTF-8 in <name> header" (a byte outside 0x20-0x7E and tab), "Failed to parse <name>: " + one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64_header(const CommandRequest& request,
                                                                        std::string_view name);

// read_u64_header() for a header that may be left out: `absent` when it is; its failure text when it is
// there but not a number.
[[nodiscard]] std::expected<std::uint64_t, std::string> optional_u64_header(const CommandRequest& request,
                                                                            std::string_view name,
                                                                            std::uint64_t absent);

// The percent-decoded `path` header ("%" without two hex digits stays as is; "+" stays "+"). Failure
// texts: "Missing 'path' header", "Invalid UTF-8 in path header", "Failed to decode path: " + where the
// invalid UTF-8 is, and the path checks of check_local_path().
[[nodiscard]] std::expected<std::filesystem::path, std::string> read_path_header(
    const CommandRequest& request);

// Refuses a path from the interface that holds a NUL byte ("Invalid path: contains a NUL byte"), is not
// absolute ("Invalid path: not an absolute path: " + path) or has a "." or ".." segment
// ("Invalid path: contains a \".\" or \"..\" segment: " + path).
[[nodiscard]] std::expected<void, std::string> check_local_path(std::string_view path);

// "read_file_binary": raw reply of the header (file size u64, bytes read u32, offset u64, eof u8, all
// little-endian) followed by at most min(chunk_size, kMaxChunkRead) bytes from `offset`; failures as texts.
// `offset` (default 0) and `chunk_size` (default kDefaultChunkSize) may be left out; one that is there but
// not a number answers read_u64_header()'s failure text.
// The file is opened without blocking; what is not a regular file fails with "无法打开文件: " + the reason.
[[nodiscard]] CommandReply read_file_binary(const CommandRequest& request);

// "write_at_position": opens (creating, never truncating) the file, sets its length to `size` when
// `position` is 0, then writes the raw body at `position` straight from the request (no copy) and answers
// an empty raw body after the write. Failures, answered as texts: header texts, "Invalid body" (a JSON
// call; the file has been created), "Write position exceeds total file size", "Write data exceeds total
// file size" (nothing written), a `size` above the total size of the file's file system
// (file_system_limit_text(); the file is left as opened), and the system's text of a failed open, resize
// or write. Refused before
// anything is written: a path that resolves under /proc, /sys or /dev, or a file on the proc or sys file
// systems ("Refusing to write under /proc, /sys or /dev: " + path), and an existing file that is not a
// regular file ("Refusing to write to a file that is not a regular file: " + path). A new file is never
// created through a dangling link (the system's text of the refused open).
[[nodiscard]] CommandReply write_at_position(CommandRequest request);

// "Total file size exceeds what the file system can hold: <size> bytes, at most <capacity>".
[[nodiscard]] std::string file_system_limit_text(std::uint64_t size, std::uint64_t capacity);

// "remove_path" with the `path` argument: removes a file, a symbolic link (never what it points to, also
// when the path ends in "/") or a directory tree (links inside are removed, never followed); a missing path
// answers null. Refuses the path checks' failures, the root, and a directory that is or holds the home
// directory or `app`'s data directory ("Refusing to remove the home directory: ", "Refusing to remove a
// directory that holds the data directory: ", ... + path). Failures: "Failed to remove file: " /
// "Failed to remove directory: " + the system's text.
[[nodiscard]] CommandReply remove_path(const CommandRequest& request, const support::AppHandle& app);

}  // namespace tessora::commands
