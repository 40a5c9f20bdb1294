/*
 * Reads a chunk of a file, writes a block at a position, or removes a path, each in one
 * self-contained call. Reads and writes take path and numbers from request headers; the path is
 * percent-decoded, checked as UTF-8 and then passed to check_local_path, which remove_path applies
 * to its argument too. Writing and removing also resolve links first, to compare the real place
 * with those that must be left alone. No position is kept between calls, so a client moving a
 * large file sends its offset every time; the write at position 0 sets the file's length.
 */
#include "commands/file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace tessora::commands {
namespace {

constexpr std::string_view kTarget = "sync_lib::commands::file";

// Takes the code as an argument so the caller picks it: errno after a failed call, or a fixed one
// such as EINVAL. Example: 2 gives "No such file or directory (os error 2)".
std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

using Fd = support::UniqueFd;

// Bytes above 0x7E are refused, so a path with other characters must arrive percent-encoded.
bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two more characters after '%'. A malformed or cut-off escape is kept as it stands:
    // "%41" becomes "A", while "%zz" and a final "%4" stay. Decoded output is not scanned again,
    // so "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Where the first invalid UTF-8 sequence starts, in a decoder's words; empty when the text is valid.
std::string utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = support::decode_utf8(text, pos)) {
      pos += c->length;
      continue;
    }
    auto lead = static_cast<unsigned char>(text[pos]);
    // The length this lead byte promises. Bytes that can't start a sequence, such as 0xC0, 0xC1 or
    // 0xF5 and above, count as 1 and so are reported as invalid, never as incomplete.
    std::size_t want = (lead >= 0xC2 && lead <= 0xDF)   ? 2
                       : (lead >= 0xE0 && lead <= 0xEF) ? 3
                       : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                        : 1;
    std::size_t have = 1;
    while (have < want && pos + have < text.size() &&
           (static_cast<unsigned char>(text[pos + have]) & 0xC0) == 0x80) {
      ++have;
    }
    // Incomplete means that the text ended while the sequence was still good. Example: 'a', 0xE4,
    // 0xB8 fails at index 1 with want 3 and have 2, and 1 + 2 is the size, so the text says
    // "incomplete ... from index 1".
    if (want > 1 && pos + have == text.size() && have < want) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
    }
    return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(pos);
  }
  return {};
}

// Lowest byte first, whatever the byte order of the machine: 258 with width 4 gives 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The place the system resolves `path` to (links and all); none when it cannot be resolved.
std::optional<std::string> real_path(const char* path) {
  // With a null buffer realpath allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// "/proc", "/sys", "/dev" and everything under them.
bool in_system_tree(std::string_view path) {
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    // The character after the root must be a separator, so "/dev" and "/dev/null" match but
    // "/devices" does not.
    if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) return true;
  }
  return false;
}

// Where a write to a path would land: in a system tree or not, and whether the path resolved as a whole
// (a path that does not, is judged by its resolved folder).
struct WritePlace {
  bool system = false;
  bool resolved = false;
};

WritePlace write_place(const std::filesystem::path& path) {
  // The path as written is judged first; resolving it then catches links that lead into a system
  // tree from elsewhere.
  if (in_system_tree(path.native())) return {true, false};
  if (auto whole = real_path(path.c_str())) return {in_system_tree(*whole), true};
  // Usual for a new file: the file is not there yet, so its folder tells where it would be
  // created.
  auto folder = real_path(path.parent_path().c_str());
  return {folder && in_system_tree(*folder), false};
}

// True for a file on the proc or sys file systems, whatever path reached it.
bool on_system_file_system(int fd) {
  struct statfs fs {};
  // A failed query counts as no match, so the write goes on.
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// The path without its trailing separators ("/" stays "/"); a trailing "/" makes the system follow a final
// link.
std::filesystem::path without_trailing_separators(std::string_view text) {
  // Stopping at length 1 keeps the root: "/a//" becomes "/a" and "///" becomes "/".
  std::size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;
  return std::filesystem::path(std::string(text.substr(0, end)));
}

// True when `folder` (a resolved path) is `inner` or one of the folders above it.
bool holds(const std::string& folder, const std::string& inner) {
  if (folder == inner) return true;
  if (folder == "/") return true;
  // The separator test keeps siblings apart: "/home/u" holds "/home/u/data" but not "/home/user".
  return inner.size() > folder.size() && inner.starts_with(folder) && inner[folder.size()] == '/';
}

// Bytes the file system of `fd` holds in all; none when it tells no size (some virtual file systems).
std::optional<std::uint64_t> file_system_capacity(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0 || vfs.f_frsize == 0) return std::nullopt;
  const auto blocks = static_cast<std::uint64_t>(vfs.f_blocks);
  const auto block = static_cast<std::uint64_t>(vfs.f_frsize);
  // Divides rather than multiplies to test for overflow, and caps the result at the largest value,
  // which then refuses no size.
  if (blocks > std::numeric_limits<std::uint64_t>::max() / block)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * block;
}

}  // namespace

std::expected<std::uint64_t, std::string> optional_u64_header(const CommandRequest& request,
                                                              std::string_view name, std::uint64_t absent) {
  // Only a missing header gives the default; one that is present but empty goes on to the parser
  // and fails there.
  if (request.header(name) == nullptr) return absent;
  return read_u64_header(request, name);
}

std::expected<std::uint64_t, std::string> read_u64_header(const CommandRequest& request,
                                                          std::string_view name) {
  const std::string* value = request.header(name);
  if (value == nullptr) return std::unexpected("Missing '" + std::string(name) + "' header");
  if (!visible_ascii(*value)) return std::unexpected("Invalid UTF-8 in " + std::string(name) + " header");
  auto fail = [&](std::string_view why) {
    return std::unexpected("Failed to parse " + std::string(name) + ": " + std::string(why));
  };
  std::string_view digits = *value;
  // One leading '+' is accepted, so "+5" reads as 5, while "++5" fails on its second sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    // A lone "+" is a bad digit, an empty value an empty string.
    return value->empty() ? fail("cannot parse integer from empty string")
                          : fail("invalid digit found in string");
  }
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n = 1844674407370955161 a next digit of 5
    // still gives the 64-bit maximum, and a 6 sets the flag. The loop runs on after that, so a bad
    // character further along is reported in preference to the overflow.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (overflow) return fail("number too large to fit in target type");
  return n;
}

std::expected<void, std::string> check_local_path(std::string_view path) {
  // Checked first because the system calls take C strings and would stop at the NUL, acting on a
  // shorter path than the one checked.
  if (support::holds_nul(path)) return std::unexpected("Invalid path: contains a NUL byte");
  if (!std::filesystem::path(path).is_absolute()) {
    return std::unexpected("Invalid path: not an absolute path: " + std::string(path));
  }
  // Such segments are refused rather than folded away, so the path that was checked is the path
  // that is used.
  if (support::has_dot_segment(path)) {
    return std::unexpected("Invalid path: contains a \".\" or \"..\" segment: " + std::string(path));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> read_path_header(const CommandRequest& request) {
  const std::string* value = request.header("path");
  if (value == nullptr) return std::unexpected("Missing 'path' header");
  if (!visible_ascii(*value)) return std::unexpected("Invalid UTF-8 in path header");
  // Decoding comes before the UTF-8 and path checks, since "%00" or "%2E%2E" shows what it is only
  // once decoded.
  std::string decoded = percent_decode(*value);
  if (std::string fault = utf8_fault(decoded); !fault.empty()) {
    return std::unexpected("Failed to decode path: " + fault);
  }
  if (auto ok = check_local_path(decoded); !ok) return std::unexpected(ok.error());
  return std::filesystem::path(decoded);
}

CommandReply read_file_binary(const CommandRequest& request) {
  auto path = read_path_header(request);
  if (!path) {
    log::info(kTarget, "解析路径失败: {}", path.error());
    return CommandReply::text_error(path.error());
  }
  auto offset_header = optional_u64_header(request, "offset", 0);
  if (!offset_header) return CommandReply::text_error(offset_header.error());
  auto chunk_header = optional_u64_header(request, "chunk_size", kDefaultChunkSize);
  if (!chunk_header) return CommandReply::text_error(chunk_header.error());
  const std::uint64_t offset = *offset_header;
  const std::uint64_t chunk_size = *chunk_header;
  log::debug(kTarget, "开始读取文件请求: 路径={}, 偏移量={}, 请求块大小={}", path->string(), offset,
             chunk_size);

  // Without blocking: a FIFO with no writer would otherwise hold this call for ever.
  Fd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return CommandReply::text_error("无法打开文件: " + os_text(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so size and type belong to the file that will
  // be read even if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return CommandReply::text_error("无法获取文件元数据: " + os_text(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here, with the error text
  // the system uses for directories.
  if (S_ISDIR(st.st_mode)) return CommandReply::text_error("无法打开文件: " + os_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return CommandReply::text_error("无法打开文件: Not a regular file");
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The test for the end comes first, as the subtraction would wrap for an offset past it. With
  // 100 bytes, offset 90 and chunk 50 give 10 bytes; offset 120 gives 0.
  std::uint64_t to_read = offset >= file_size ? 0 : std::min(chunk_size, file_size - offset);
  log::debug(kTarget, "读取文件：{}，偏移量：{}，请求大小：{}，实际大小：{}", path->string(), offset,
             chunk_size, to_read);

  // No seek takes place, as pread is given the offset. An offset too large for off_t is an error,
  // whereas a smaller one past the end yields an empty chunk.
  if (offset != 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      std::string text = "定位文件失败: " + os_text(EINVAL);
      log::error(kTarget, "{}", text);
      return CommandReply::text_error(text);
    }
    log::debug(kTarget, "成功定位到偏移量: {}", offset);
  }

  // One read, bounded to what a single read of the file layer delivers.
  std::size_t want = static_cast<std::size_t>(std::min(to_read, kMaxChunkRead));
  // One buffer holds header and data: the read lands behind the space left for the header, so the
  // data need not be copied to join them.
  std::string reply;
  reply.reserve(kFileChunkHeaderSize + want);
  reply.resize(kFileChunkHeaderSize + want);
  ssize_t n = 0;
  if (want > 0) {
    do {
      n = ::pread(fd.get(), reply.data() + kFileChunkHeaderSize, want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      std::string text = "读取文件失败: " + os_text(errno);
      log::error(kTarget, "{}", text);
      return CommandReply::text_error(text);
    }
  }
  auto got = static_cast<std::uint64_t>(n);
  log::debug(kTarget, "成功读取 {} 字节", got);
  // The read may deliver less than asked, for example when the file shrank after fstat; the unused
  // tail is cut off here.
  reply.resize(kFileChunkHeaderSize + got);
  log::debug(kTarget, "buffer大小调整为: {}", got);
  log::debug(kTarget, "元数据头大小: {}", kFileChunkHeaderSize);
  // The header is 8 bytes file size, 4 bytes count, 8 bytes offset and 1 end flag, 21 in all, and
  // must match kFileChunkHeaderSize or the replace would shift the data.
  std::string head;
  head.reserve(kFileChunkHeaderSize);
  put_le(head, file_size, 8);
  put_le(head, got & 0xFFFFFFFFu, 4);
  put_le(head, offset, 8);
  // The flag marks a chunk without data, not the last one with data. For a file of 1000 bytes,
  // offset 900 and chunk 200 return 100 bytes with flag 0; the next call at 1000 returns none with
  // flag 1.
  head.push_back(got == 0 ? '\1' : '\0');
  reply.replace(0, kFileChunkHeaderSize, head);
  log::debug(kTarget, "最终响应大小: {}", reply.size());
  log::debug(kTarget, "响应准备完毕，即将返回");
  return CommandReply::bytes(std::move(reply));
}

CommandReply write_at_position(CommandRequest request) {
  auto position = read_u64_header(request, "position");
  if (!position) return CommandReply::text_error(position.error());
  auto size = read_u64_header(request, "size");
  if (!size) return CommandReply::text_error(size.error());
  auto path = read_path_header(request);
  if (!path) return CommandReply::text_error(path.error());

  const std::string refused_place = "Refusing to write under /proc, /sys or /dev: " + path->string();
  // Judged before the open, because O_CREAT would already make the file.
  const WritePlace place = write_place(*path);
  if (place.system) return CommandReply::text_error(refused_place);
  // A path that did not resolve may still be a dangling link: the new file is never made through it.
  int flags = O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | (place.resolved ? 0 : O_NOFOLLOW);
  // There is no O_TRUNC, so blocks written by earlier calls survive; only a write at position 0
  // changes the length on purpose.
  Fd fd(::open(path->c_str(), flags, 0644));
  if (!fd.ok()) return CommandReply::text_error(os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return CommandReply::text_error(os_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return CommandReply::text_error("Refusing to write to a file that is not a regular file: " +
                                    path->string());
  }
  // Asked again of the open file, since the earlier verdict rested on names and on what they led
  // to at that moment.
  if (on_system_file_system(fd.get())) return CommandReply::text_error(refused_place);
  if (request.args) return CommandReply::text_error("Invalid body");
  // No file of this file system can ever be filled to a larger size: refused before it is set, so no
  // sparse file of exabytes is made.
  if (const auto capacity = file_system_capacity(fd.get()); capacity && *size > *capacity) {
    return CommandReply::text_error(file_system_limit_text(*size, *capacity));
  }

  constexpr auto kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Sets the final length at once, cutting or extending the file, so later blocks fill a file of
  // full size. With size 10, a 4-byte block at 0 makes the file 10 bytes long and fills bytes 0-3.
  if (*position == 0) {
    if (*size > kMaxOff) return CommandReply::text_error(os_text(EFBIG));
    if (::ftruncate(fd.get(), static_cast<off_t>(*size)) != 0)
      return CommandReply::text_error(os_text(errno));
  }
  // Must come before the next test, whose subtraction would wrap otherwise. With size 10 and
  // position 4, a block of 6 fits and one of 7 is refused.
  if (*position >= *size) return CommandReply::text_error("Write position exceeds total file size");
  const std::string& block = request.body;
  if (block.size() > *size - *position) return CommandReply::text_error("Write data exceeds total file size");
  // From here on position plus block is at most size, so the offsets cast to off_t below stay in
  // range.
  if (*size > kMaxOff) return CommandReply::text_error(os_text(EFBIG));

  // Straight from the request's body: the block is never copied.
  std::size_t done = 0;
  // pwrite may take only part of the block, so the loop goes on from what is done. After an error
  // the bytes already written stay in the file. An empty block skips the loop and succeeds.
  while (done < block.size()) {
    ssize_t n =
        ::pwrite(fd.get(), block.data() + done, block.size() - done, static_cast<off_t>(*position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return CommandReply::text_error(os_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return CommandReply::bytes({});
}

std::string file_system_limit_text(std::uint64_t size, std::uint64_t capacity) {
  return "Total file size exceeds what the file system can hold: " + std::to_string(size) +
         " bytes, at most " + std::to_string(capacity);
}

CommandReply remove_path(const CommandRequest& request, const support::AppHandle& app) {
  auto arg = ArgReader(request).required<std::string>("path");
  if (!arg) return std::move(arg.error());
  if (auto ok = check_local_path(*arg); !ok) return CommandReply::text_error(ok.error());
  namespace fs = std::filesystem;
  // Remembered before the separators are stripped, because the slash says that the caller means a
  // directory.
  const bool trailing = arg->size() > 1 && arg->back() == '/';
  fs::path target = without_trailing_separators(*arg);
  std::error_code ec;
  // The link itself, never what it points to.
  fs::file_status st = fs::symlink_status(target, ec);
  // A path that is not there, or cannot be examined, counts as done, so repeating a removal
  // succeeds.
  if (ec || !fs::exists(st)) return CommandReply::null();
  // "file/" names nothing the system can open: like a path whose metadata cannot be read.
  if (trailing && !fs::is_directory(st) && !fs::is_symlink(st)) return CommandReply::null();

  // The status is that of the link itself, so a link to a directory skips these checks and only
  // the link is removed at the end.
  if (fs::is_directory(st)) {
    if (target == target.root_path()) {
      return CommandReply::text_error("Refusing to remove the file-system root: " + target.string());
    }
    // Both sides are compared in resolved form, so a link along either path cannot hide that they
    // are the same place.
    auto real = real_path(target.c_str());
    if (!real) return CommandReply::text_error("Failed to remove directory: " + os_text(errno));
    if (*real == "/") {
      return CommandReply::text_error("Refusing to remove the file-system root: " + target.string());
    }
    std::array<std::pair<std::string_view, std::optional<std::string>>, 2> kept = {{
        {"home directory", std::nullopt},
        {"data directory", std::nullopt},
    }};
    // An unset or empty HOME, or a place that cannot be resolved, leaves its entry empty, and the
    // loop below skips it.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
      kept[0].second = real_path(home);
    if (auto data = app.app_data_dir()) kept[1].second = real_path(data->c_str());
    for (const auto& [what, place] : kept) {
      // Refuses the place itself and the folders above it, not what lies below. With a home of
      // /home/u, removing /home or /home/u is refused, while /home/u/old passes this entry.
      if (!place || !holds(*real, *place)) continue;
      if (*real == *place) {
        return CommandReply::text_error("Refusing to remove the " + std::string(what) + ": " +
                                        target.string());
      }
      return CommandReply::text_error("Refusing to remove a directory that holds the " + std::string(what) +
                                      ": " + target.string());
    }
  }

  if (fs::is_directory(st)) {
    fs::remove_all(target, ec);  // removes links inside, never follows them
    if (ec) return CommandReply::text_error("Failed to remove directory: " + ec.message());
    return CommandReply::null();
  }
  // Reached for everything that is not a directory: files, links and special files.
  fs::remove(target, ec);
  if (ec) return CommandReply::text_error("Failed to remove file: " + ec.message());
  return CommandReply::null();
}

}  // namespace tessora::commands
