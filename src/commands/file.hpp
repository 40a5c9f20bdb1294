// The local-file commands: "read_file_binary" (one chunk behind a 21-byte little-endian header),
// "write_at_position" (a raw block written at a byte position) and "remove_path", with the two request-header
// readers they share.
//
// Owns only the file access of one call; keeps nothing between calls (no open files, no chunk records).
// Paths from the interface are refused when they hold a NUL byte or are not absolute. Log target
// "sync_lib::commands::file".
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

namespace tessora::commands {

// Size of the header in front of every "read_file_binary" reply.
inline constexpr std::size_t kFileChunkHeaderSize = 21;
// Most data bytes one "read_file_binary" reply carries (one read of the file layer).
inline constexpr std::uint64_t kMaxChunkRead = 2097152;
// Chunk size when the `chunk_size` header is missing or unreadable.
inline constexpr std::uint64_t kDefaultChunkSize = 10485760;

// The header `name` as an unsigned decimal ("+" allowed in front). Failure texts: "Missing '<name>' header",
// "Invalid UTF-8 in <name> header" (a byte outside 0x20-0x7E and tab), "Failed to parse <name>: " + one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64_header(const CommandRequest& request,
                                                                        std::string_view name);

// The percent-decoded `path` header ("%" without two hex digits stays as is; "+" stays "+"). Failure
// texts: "Missing 'path' header", "Invalid UTF-8 in path header", "Failed to decode path: " + where the
// invalid UTF-8 is, and the path checks of check_local_path().
[[nodiscard]] std::expected<std::filesystem::path, std::string> read_path_header(
    const CommandRequest& request);

// Refuses a path from the interface that holds a NUL byte ("Invalid path: contains a NUL byte") or is not
// absolute ("Invalid path: not an absolute path: " + path).
[[nodiscard]] std::expected<void, std::string> check_local_path(std::string_view path);

// "read_file_binary": raw reply of the header (file size u64, bytes read u32, offset u64, eof u8, all
// little-endian) followed by at most min(chunk_size, kMaxChunkRead) bytes from `offset`; failures as texts.
[[nodiscard]] CommandReply read_file_binary(const CommandRequest& request);

// "write_at_position": opens (creating, never truncating) the file, sets its length to `size` when
// `position` is 0, then writes the raw body at `position` straight from the request (no copy) and answers
// an empty raw body after the write. Failures, answered as texts: header texts, "Invalid body" (a JSON
// call; the file has been created), "Write position exceeds total file size", "Write data exceeds total
// file size" (nothing written), and the system's text of a failed open, resize or write.
[[nodiscard]] CommandReply write_at_position(CommandRequest request);

// "remove_path" with the `path` argument: removes a file, a symbolic link (never what it points to) or a
// directory tree (links inside are removed, never followed); a missing path answers null. Refuses the root,
// the home directory and the path checks' failures. Failures: "Failed to remove file: " / "Failed to
// remove directory: " + the system's text.
[[nodiscard]] CommandReply remove_path(const CommandRequest& request);

}  // namespace tessora::commands
