/*
 * Answers bridge requests that list, describe, test and create paths, and one that writes files
 * into the app cache. A handler parses the body, reads its arguments and returns the ready error
 * reply at the first that fails, then makes its system calls and builds the JSON answer. Four
 * handlers are plain functions; the write is a function object because it carries the cache
 * directory. It first finds the target's place below that directory by comparing path elements,
 * then opens its way down by descriptor and truncates only after checking what it opened.
 */
#include "shell/ops/fs_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/file.hpp"
#include "shell/ops/args.hpp"
#include "support/crypto.hpp"
#include "support/debug_quote.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/unique_fd.hpp"

namespace tessora::shell::ops {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "sync_lib::fs";

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// An error on a later entry discards what out already holds, so the caller gets a failure and not
// a partial listing.
bridge::Reply read_dir(const bridge::Request& request) {
  auto args = parse_args(request);
  if (!args) return args.error();
  auto path = path_arg(*args, "path");
  if (!path) return path.error();
  auto with_sizes = bool_arg(*args, "withSizes", false);
  if (!with_sizes) return with_sizes.error();
  std::error_code ec;
  fs::directory_iterator it(*path, ec);
  if (ec) return failure("Failed to read directory " + *path + ": " + ec.message());
  json::Writer out;
  out.begin_array();
  // On an error increment(ec) makes the iterator equal to the end iterator, so the loop ends as it
  // does after the last entry; the test of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    auto name = support::path_to_utf8(entry.path().filename());
    if (!name) {
      // One such name must not hide the rest of the folder.
      log::warn(kTarget, "skipped an entry whose name is not UTF-8: {}", support::debug_path(entry.path()));
      continue;
    }
    std::error_code kind_ec;
    const fs::file_status status = entry.symlink_status(kind_ec);
    if (kind_ec) return failure("Failed to read directory " + *path + ": " + kind_ec.message());
    out.begin_object()
        .key("name")
        .string(*name)
        .key("isDirectory")
        .boolean(fs::is_directory(status))
        .key("isFile")
        .boolean(fs::is_regular_file(status))
        .key("isSymlink")
        .boolean(fs::is_symlink(status));
    // A link to a regular file gets no size: status describes the link itself, while file_size
    // would follow it.
    if (*with_sizes && fs::is_regular_file(status)) {
      std::error_code size_ec;
      const std::uintmax_t size = entry.file_size(size_ec);
      if (size_ec)
        return failure("Failed to read the size of " + entry.path().string() + ": " + size_ec.message());
      out.key("size").number(static_cast<std::uint64_t>(size));
    }
    out.end_object();
  }
  if (ec) return failure("Failed to read directory " + *path + ": " + ec.message());
  out.end_array();
  return json_reply(out.take());
}

bridge::Reply stat_path(const bridge::Request& request) {
  auto args = parse_args(request);
  if (!args) return args.error();
  auto path = path_arg(*args, "path");
  if (!path) return path.error();
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return failure("Failed to stat " + *path + ": " + system_text(errno));
  // Milliseconds rounded down, also before 1970.
  const std::int64_t seconds = st.st_mtim.tv_sec;
  // tv_nsec counts forward from tv_sec even for negative times, so dropping its remainder rounds
  // down. Half a millisecond before the epoch is -1 s plus 999,500,000 ns: -1000 + 999 = -1.
  const std::int64_t millis = seconds * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  json::Writer out;
  out.begin_object()
      .key("size")
      .number(static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size))
      .key("isDirectory")
      .boolean(S_ISDIR(st.st_mode))
      .key("isFile")
      .boolean(S_ISREG(st.st_mode))
      .key("isSymlink")
      .boolean(S_ISLNK(st.st_mode))
      .key("mtime")
      .number(millis)
      .end_object();
  return json_reply(out.take());
}

bridge::Reply exists(const bridge::Request& request) {
  auto args = parse_args(request);
  if (!args) return args.error();
  auto path = path_arg(*args, "path");
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return json_reply("true");
  const int error = errno;
  // ENOTDIR means that an earlier part of the path is not a directory, so nothing can exist there.
  // Other errors, such as a denied search permission, leave the question open and are failures,
  // not "false".
  if (error == ENOENT || error == ENOTDIR) return json_reply("false");
  return failure("Failed to check " + *path + ": " + system_text(error));
}

bridge::Reply make_dir(const bridge::Request& request) {
  auto args = parse_args(request);
  if (!args) return args.error();
  auto path = path_arg(*args, "path");
  if (!path) return path.error();
  auto recursive = bool_arg(*args, "recursive", false);
  if (!recursive) return recursive.error();
  std::error_code ec;
  // Without recursive, mkdir reports an existing name or a missing parent as an error by itself.
  if (*recursive) {
    fs::create_directories(*path, ec);
    // create_directories reports success for an existing file at the end of the path.
    if (!ec && !fs::is_directory(*path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  } else if (::mkdir(path->c_str(), 0777) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return failure("Failed to create directory " + *path + ": " + ec.message());
  return json_reply("null");
}

using Fd = support::UniqueFd;

// The part of `path` below `dir` (both lexically normal, absolute), or empty when `path` is not below it.
fs::path below(const fs::path& dir, const fs::path& path) {
  // Compares whole elements, not characters: for dir "/c/app", "/c/app/x/f" gives "x/f", while
  // "/c/apple/f" differs at the third element. A path equal to dir also gives an empty result, so
  // the directory itself is refused as a target.
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last element of a path ending in "/"
    if (p == path.end() || *p != *d) return {};
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// Holds the one directory that may be written to, in the normal form below() needs. Files are
// rewritten in place: a reader may see one half written, and a failure after the truncation does
// not restore the old content.
class CacheWriter {
 public:
  explicit CacheWriter(fs::path cache_dir) : cache_dir_(cache_dir.lexically_normal()) {}

  bridge::Reply operator()(const bridge::Request& request) const {
    auto args = parse_args(request);
    if (!args) return args.error();
    auto path = text_arg(*args, "path");
    if (!path) return path.error();
    if (auto ok = commands::check_local_path(*path); !ok) return failure(ok.error());
    auto data = text_arg(*args, "data");
    if (!data) return data.error();
    // Decoded before any file is opened, so bad data leaves an existing file as it was.
    auto bytes = support::base64_decode(*data);
    if (!bytes) return failure("Invalid argument data: " + bytes.error());

    const fs::path target = fs::path(*path).lexically_normal();
    fs::path dir = cache_dir_;
    fs::path rest = below(dir, target);
    if (rest.empty()) {
      // The caller may name the directory by its resolved form.
      std::error_code ec;
      // dir changes together with rest, because the walk below starts by opening dir. If resolving
      // fails, rest stays empty and the write is refused.
      dir = fs::weakly_canonical(cache_dir_, ec);
      if (!ec) rest = below(dir, target);
    }
    if (rest.empty()) return failure("Refusing to write outside the app cache directory: " + *path);

    Fd current(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.ok()) return failure("Failed to open the app cache directory: " + system_text(errno));
    // rest is not empty here, so back() is valid. For "a/b/f" the loop opens "a" and "b" and
    // leaves "f" for the final open.
    std::vector<fs::path> parts(rest.begin(), rest.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // Opened relative to the descriptor before it, so renaming a directory already passed cannot
      // redirect the rest of the walk.
      Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) return open_failure(current.get(), parts[i], errno, *path, false);
      current = std::move(next);
    }
    // O_NONBLOCK: a FIFO put in place of the file must not hang the call.
    Fd file(::openat(current.get(), parts.back().c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.ok()) return open_failure(current.get(), parts.back(), errno, *path, true);
    // Checks the open descriptor, not the name, so the file judged is the file written. This is
    // why the open has no O_TRUNC: nothing is cut before the kind is known.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failure("Failed to write " + *path + ": " + system_text(errno));
    if (!S_ISREG(st.st_mode))
      return failure("Refusing to write to a file that is not a regular file: " + *path);
    if (::ftruncate(file.get(), 0) != 0)
      return failure("Failed to write " + *path + ": " + system_text(errno));
    const auto* at = bytes->data();
    std::size_t left = bytes->size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty data
    // skips the loop and leaves an empty file.
    while (left > 0) {
      const ssize_t n = ::write(file.get(), at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure("Failed to write " + *path + ": " + system_text(errno));
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    return json_reply("null");
  }

 private:
  // A symbolic link where a directory or the file was expected, or something else than a regular file
  // (a directory, a FIFO without reader) in place of the file, is a refusal, not a system failure.
  static bridge::Reply open_failure(int dir_fd, const fs::path& name, int error, const std::string& path,
                                    bool last) {
    // This look at the name only chooses the message; the open has already failed. The first error
    // arrives as a parameter because fstatat may overwrite errno.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return failure("Refusing to write through a symbolic link: " + path);
      if (last && !S_ISREG(st.st_mode)) {
        return failure("Refusing to write to a file that is not a regular file: " + path);
      }
    }
    return failure("Failed to write " + path + ": " + system_text(error));
  }

  fs::path cache_dir_;
};

}  // namespace

void add_fs_operations(bridge::OperationTable& table, std::filesystem::path app_cache_dir) {
  table["shell.fs.readDir"] = read_dir;
  table["shell.fs.stat"] = stat_path;
  table["shell.fs.exists"] = exists;
  table["shell.fs.mkdir"] = make_dir;
  table["shell.fs.writeFile"] = CacheWriter(std::move(app_cache_dir));
}

}  // namespace tessora::shell::ops
