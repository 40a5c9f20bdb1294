/*
 * Checks the shell's file operations by calling them by name through an operation table, with JSON
 * arguments, against real files in a temporary directory. The fixture registers the operations
 * with one cache directory, and the tests build files, links and a FIFO around it, call an
 * operation and compare the reply's status and JSON body. Reading, stat, exists and mkdir are
 * tried on paths outside the cache directory, while writeFile must stay inside it. Where an
 * operation is refused, several tests also look at the disk afterwards, because a correct failure
 * text alone would not show that nothing was changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "ops_call.hpp"
#include "shell/ops/fs_operations.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace tessora::shell::ops {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::path_args;

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty text,
// the same as an empty file, so a check for an empty file needs another way to prove that the file
// exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// operation called next sees the full content. An existing file is truncated first. A failure to
// open is not reported here; it shows up only in the later expectations.
void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Base64 carries the bytes because the arguments are JSON text, which cannot hold arbitrary binary
// data. The path goes through json::quote so that quotes or control characters in it keep the JSON
// valid.
std::string write_args(const fs::path& path, const std::string& bytes) {
  return "{\"path\":" + json::quote(path.string()) +
         ",\"data\":" + json::quote(support::base64_encode(bytes)) + "}";
}

// Gives each test its own temporary root with a cache directory in it. Siblings of the cache
// directory under the same root serve as the outside that writeFile must not reach.
class FsOperationsTest : public ::testing::Test {
 protected:
  // The subdirectory is made here because writeFile does not create missing parents: a write below
  // a directory that does not exist is expected to fail.
  FsOperationsTest() : cache_(root_.path() / "cache") {
    fs::create_directories(cache_ / "drag-icons");
    add_fs_operations(table_, cache_);
  }

  // Must stay declared before cache_: members are initialized in declaration order, and the
  // constructor builds cache_ from root_.path().
  tessora::test::TempDir root_;
  fs::path cache_;
  bridge::OperationTable table_;
};

TEST_F(FsOperationsTest, RefusesRelativeAndNulPaths) {
  struct Case {
    std::string path, failure;
  };
  // The explicit length 8 keeps the NUL inside the path: "/tmp/a" is 6 bytes, then the NUL and
  // "b". Without it the literal would end at the NUL and become the valid path "/tmp/a". The NUL
  // failure does not repeat the path, unlike the others.
  const std::vector<Case> cases = {
      {"relative/dir", "Invalid path: not an absolute path: relative/dir"},
      {"", "Invalid path: not an absolute path: "},
      {"./x", "Invalid path: not an absolute path: ./x"},
      {std::string("/tmp/a\0b", 8), "Invalid path: contains a NUL byte"},
  };
  for (const char* op : {"shell.fs.readDir", "shell.fs.stat", "shell.fs.exists", "shell.fs.mkdir"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op) + " " + json::quote(c.path));
      const auto reply = call(table_, op, path_args(c.path));
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, json::quote(c.failure));
    }
  }
  // writeFile gets its own loop because it also needs `data`. An empty text is valid Base64 for no
  // bytes, so the path is the only thing left to refuse.
  for (const Case& c : cases) {
    SCOPED_TRACE("writeFile " + json::quote(c.path));
    const auto reply =
        call(table_, "shell.fs.writeFile", "{\"path\":" + json::quote(c.path) + ",\"data\":\"\"}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json::quote(c.failure));
  }
  // A mkdir that reported the failure but still resolved the path against the working directory
  // would leave this entry behind.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

// Links are reported as links and as neither file nor directory, whatever they point to, so even a
// dangling one is listed without a failure.
TEST_F(FsOperationsTest, ReadDirDescribesEntriesWithoutFollowingLinks) {
  const fs::path dir = root_.path() / "listing";
  fs::create_directories(dir / "sub");
  write_all(dir / "file.txt", "abc");
  write_all(dir / "照片.JPG", "x");
  fs::create_directory_symlink(dir / "sub", dir / "link-to-dir");
  fs::create_symlink(dir / "file.txt", dir / "link-to-file");
  fs::create_symlink(dir / "gone", dir / "dangling");

  const auto reply = call(table_, "shell.fs.readDir", path_args(dir.string()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value);
  // Directory order is unspecified, so the rows are sorted before comparing. Each row starts with
  // its name, which puts them in byte order of the names; the Chinese name comes last because its
  // UTF-8 bytes are above the ASCII letters.
  std::vector<std::string> rows;
  for (const json::Value& entry : value->items()) rows.push_back(entry.dump());
  std::sort(rows.begin(), rows.end());
  const std::vector<std::string> expected = {
      R"({"name":"dangling","isDirectory":false,"isFile":false,"isSymlink":true})",
      R"({"name":"file.txt","isDirectory":false,"isFile":true,"isSymlink":false})",
      R"({"name":"link-to-dir","isDirectory":false,"isFile":false,"isSymlink":true})",
      R"({"name":"link-to-file","isDirectory":false,"isFile":false,"isSymlink":true})",
      R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false})",
      R"({"name":"照片.JPG","isDirectory":false,"isFile":true,"isSymlink":false})",
  };
  EXPECT_EQ(rows, expected);

  EXPECT_EQ(call(table_, "shell.fs.readDir", path_args((dir / "sub").string())).body, "[]");
  // A missing directory and a regular file take the same failure path. Only the start of the
  // message is compared, up to the path, which leaves the system's reason free.
  for (const fs::path& bad : {dir / "missing", dir / "file.txt"}) {
    const auto failed = call(table_, "shell.fs.readDir", path_args(bad.string()));
    EXPECT_EQ(failed.status, 400) << bad;
    EXPECT_NE(failed.body.find("Failed to read directory " + bad.string()), std::string::npos) << failed.body;
  }
}

// The `size` member is left out, not set to 0 or null, for links and directories. An empty regular
// file still has "size":0, so a reader can tell "empty" from "no size given".
TEST_F(FsOperationsTest, ReadDirWithSizesGivesRegularFilesTheirSizeOnly) {
  const fs::path dir = root_.path() / "sized";
  fs::create_directories(dir / "sub");
  write_all(dir / "empty", "");
  write_all(dir / "five.bin", "12345");
  fs::create_symlink(dir / "five.bin", dir / "link");

  struct Case {
    std::string args;
    std::vector<std::string> expected;
  };
  const std::string p = json::quote(dir.string());
  const std::vector<Case> cases = {
      {"{\"path\":" + p + ",\"withSizes\":true}",
       {R"({"name":"empty","isDirectory":false,"isFile":true,"isSymlink":false,"size":0})",
        R"({"name":"five.bin","isDirectory":false,"isFile":true,"isSymlink":false,"size":5})",
        R"({"name":"link","isDirectory":false,"isFile":false,"isSymlink":true})",
        R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false})"}},
      {"{\"path\":" + p + ",\"withSizes\":false}",
       {R"({"name":"empty","isDirectory":false,"isFile":true,"isSymlink":false})",
        R"({"name":"five.bin","isDirectory":false,"isFile":true,"isSymlink":false})",
        R"({"name":"link","isDirectory":false,"isFile":false,"isSymlink":true})",
        R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false})"}},
  };
  for (const Case& c : cases) {
    const auto reply = call(table_, "shell.fs.readDir", c.args);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto value = json::parse(reply.body);
    ASSERT_TRUE(value);
    std::vector<std::string> rows;
    for (const json::Value& entry : value->items()) rows.push_back(entry.dump());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.expected) << c.args;
  }
  // A `withSizes` of the wrong type is refused rather than read as true or false.
  EXPECT_EQ(call(table_, "shell.fs.readDir", "{\"path\":" + p + ",\"withSizes\":\"yes\"}").status, 400);
}

TEST_F(FsOperationsTest, ReadDirListsTheOthersWhenANameIsNotUtf8) {
  const fs::path dir = root_.path() / "mixed";
  fs::create_directories(dir);
  // Two names are invalid UTF-8: 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte
  // sequence that "(" cannot continue. The file system must accept names as raw bytes for these
  // files to exist.
  for (const std::string& name : std::vector<std::string>{"a.txt", "bad-\xff\xfe.txt", "b.txt", "\xc3("}) {
    write_all(dir / name, "x");
  }
  // Has to be alive before the call, since the warnings checked below are logged while the
  // directory is being read.
  log::CaptureSink capture;
  const auto reply = call(table_, "shell.fs.readDir", path_args(dir.string()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value);
  std::vector<std::string> names;
  for (const json::Value& entry : value->items()) names.push_back(entry.find("name")->as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  std::vector<std::string> skipped;
  // Other records may be captured too, so only warnings of this target count. One is expected for
  // each skipped name, with the invalid bytes written out as \xff and \xfe so that the log line
  // itself stays readable text.
  for (const auto& r : capture.records()) {
    if (r.target == "sync_lib::fs" && r.level == log::Level::Warn) skipped.push_back(r.message);
  }
  std::sort(skipped.begin(), skipped.end());
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("not UTF-8"), std::string::npos) << skipped[0];
  EXPECT_TRUE(
      std::any_of(skipped.begin(), skipped.end(),
                  [](const std::string& m) { return m.find("bad-\\xff\\xfe.txt") != std::string::npos; }))
      << skipped[0] << "\n"
      << skipped[1];
}

TEST_F(FsOperationsTest, StatDescribesThePathItself) {
  const fs::path dir = root_.path() / "stat";
  fs::create_directories(dir / "sub");
  write_all(dir / "file.bin", std::string(1234, 'z'));
  fs::create_directory_symlink(dir / "sub", dir / "link");
  // 2023-11-14T22:13:20.123Z, and one before 1970.
  const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file.bin").c_str(), times, 0), 0);
  // The nanoseconds always count forward from the second, so -2 s plus 500,000,000 ns is -1.5 s,
  // which stat must answer as -1500 ms. Dropping the fraction or taking its sign from the seconds
  // would give -2000 or -2500.
  const timespec old[2] = {{-2, 500'000'000}, {-2, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sub").c_str(), old, 0), 0);

  struct Case {
    fs::path path;
    std::string prefix;  // the reply up to the mtime
    std::string mtime;
  };
  // The file's mtime is cut to whole milliseconds: 123,456,789 ns becomes 123. For the directory
  // the prefix stops before the size, because a directory's size depends on the file system.
  const std::vector<Case> cases = {
      {dir / "file.bin", R"({"size":1234,"isDirectory":false,"isFile":true,"isSymlink":false,"mtime":)",
       "1700000000123"},
      {dir / "sub", R"({"size":)", "-1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = call(table_, "shell.fs.stat", path_args(c.path.string()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
    EXPECT_TRUE(reply.body.ends_with("\"mtime\":" + c.mtime + "}")) << reply.body;
  }
  EXPECT_NE(
      call(table_, "shell.fs.stat", path_args((dir / "sub").string())).body.find("\"isDirectory\":true"),
      std::string::npos);
  const auto link = call(table_, "shell.fs.stat", path_args((dir / "link").string()));
  EXPECT_NE(link.body.find(R"("isDirectory":false,"isFile":false,"isSymlink":true)"), std::string::npos)
      << link.body;
  const auto missing = call(table_, "shell.fs.stat", path_args((dir / "missing").string()));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            json::quote("Failed to stat " + (dir / "missing").string() + ": No such file or directory"));
}

// Unlike stat and readDir, this operation looks at the target of a link, so a dangling link
// answers false. A path below a regular file is also a plain false with status 200, not a failure.
TEST_F(FsOperationsTest, ExistsFollowsLinks) {
  const fs::path dir = root_.path() / "exists";
  fs::create_directories(dir);
  write_all(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    fs::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {dir, "true"},
      {dir / "file", "true"},
      {dir / "link", "true"},
      {dir / "dangling", "false"},
      {dir / "missing", "false"},
      {dir / "file" / "below", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = call(table_, "shell.fs.exists", path_args(c.path.string()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
  }
}

TEST_F(FsOperationsTest, MkdirRecursiveAndNot) {
  const fs::path dir = root_.path() / "mk";
  write_all(root_.path() / "plain-file", "x");
  struct Case {
    fs::path path;
    bool recursive;
    bool ok;
  };
  // The order matters: the first case creates a/b/c, which the next two find in place, and also
  // the parent "a" that the non-recursive a/d relies on. Recursive accepts an existing directory,
  // but not an existing plain file, either as the target or as a parent.
  const std::vector<Case> cases = {
      {dir / "a" / "b" / "c", true, true},    // parents made
      {dir / "a" / "b" / "c", true, true},    // already there
      {dir / "a" / "b" / "c", false, false},  // already there
      {dir / "x" / "y", false, false},        // missing parent
      {dir / "a" / "d", false, true},
      {root_.path() / "plain-file", true, false},
      {root_.path() / "plain-file" / "below", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.recursive ? " recursive" : ""));
    const auto reply = call(table_, "shell.fs.mkdir",
                            "{\"path\":" + json::quote(c.path.string()) +
                                ",\"recursive\":" + (c.recursive ? "true" : "false") + "}");
    EXPECT_EQ(reply.status, c.ok ? 200 : 400) << reply.body;
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      EXPECT_TRUE(reply.body.starts_with("\"Failed to create directory ")) << reply.body;
    }
  }
  // The refused x/y must not leave its parent behind.
  EXPECT_FALSE(fs::exists(dir / "x"));
  // `recursive` absent: not recursive.
  EXPECT_EQ(call(table_, "shell.fs.mkdir", path_args((dir / "p" / "q").string())).status, 400);
}

TEST_F(FsOperationsTest, WriteFileInsideTheCacheDirectory) {
  const fs::path file = cache_ / "drag-icons" / "placeholder.png";
  // The explicit length 16 keeps the NUL bytes; without it the text would stop at the first one,
  // after 8 bytes. The bytes show that content survives the Base64 round trip unchanged.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto reply = call(table_, "shell.fs.writeFile", write_args(file, png));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(read_all(file), png);

  // Replaced, not appended to or left longer.
  reply = call(table_, "shell.fs.writeFile", write_args(file, "ab"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_all(file), "ab");

  // Directly in the cache directory, and an empty file.
  ASSERT_EQ(call(table_, "shell.fs.writeFile", write_args(cache_ / "empty", "")).status, 200);
  // file_size throws for a missing file, whereas read_all would give an empty text and hide that
  // nothing was written.
  EXPECT_EQ(fs::file_size(cache_ / "empty"), 0u);

  // The cache directory named through a link to it: the resolved form is accepted too.
  tessora::test::TempDir other;
  fs::create_directory_symlink(cache_, other.path() / "cache-link");
  // A second table whose cache directory is the link. Writes must work both by the real path and
  // by the path through the link, and both must land in the same directory. The link is allowed
  // because it is the configured directory itself, not a step below it.
  bridge::OperationTable linked;
  add_fs_operations(linked, other.path() / "cache-link");
  ASSERT_EQ(call(linked, "shell.fs.writeFile", write_args(cache_ / "drag-icons" / "b.png", "b")).status, 200);
  ASSERT_EQ(call(linked, "shell.fs.writeFile", write_args(other.path() / "cache-link" / "c.png", "c")).status,
            200);
  EXPECT_EQ(read_all(cache_ / "drag-icons" / "b.png"), "b");
  EXPECT_EQ(read_all(cache_ / "c.png"), "c");
}

TEST_F(FsOperationsTest, WriteFileRefusesEverythingOutsideTheCacheDirectory) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  write_all(outside / "victim.txt", "keep");
  fs::create_directories(root_.path() / "cache-evil");
  fs::create_directory_symlink(outside, cache_ / "link-out");
  fs::create_symlink(outside / "victim.txt", cache_ / "file-link");
  fs::create_symlink(outside / "new.txt", cache_ / "dangling-link");
  // A blocking open of a FIFO for writing waits for a reader, and there is none, so code that
  // opened it that way before checking the file type would hang here.
  ASSERT_EQ(::mkfifo((cache_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string failure;  // the start of the failure text
  };
  const std::string c = cache_.string();
  // The cases follow the kinds of refusal. The cache directory itself is not a valid target, with
  // or without a trailing slash, and "cache-evil" shares its text as a prefix but is a sibling.
  // Dot segments are refused even where they would stay inside, as in "/./x.png". Links are
  // refused both as a parent and as the last segment, dangling or not.
  const std::vector<Case> cases = {
      {(outside / "new.txt").string(), "Refusing to write outside the app cache directory: "},
      {c, "Refusing to write outside the app cache directory: "},
      {c + "/", "Refusing to write outside the app cache directory: "},
      {c + "-evil/x.png", "Refusing to write outside the app cache directory: "},
      {"/etc/passwd", "Refusing to write outside the app cache directory: "},
      {c + "/../outside/new.txt", "Invalid path: contains a \".\" or \"..\" segment: "},
      {c + "/drag-icons/../../outside/new.txt", "Invalid path: contains a \".\" or \"..\" segment: "},
      {c + "/./x.png", "Invalid path: contains a \".\" or \"..\" segment: "},
      {c + "/link-out/new.txt", "Refusing to write through a symbolic link: "},
      {c + "/link-out/victim.txt", "Refusing to write through a symbolic link: "},
      {c + "/file-link", "Refusing to write through a symbolic link: "},
      {c + "/dangling-link", "Refusing to write through a symbolic link: "},
      {c + "/fifo", "Refusing to write to a file that is not a regular file: "},
      {c + "/drag-icons", "Refusing to write to a file that is not a regular file: "},
      {c + "/no-such-dir/x.png", "Failed to write "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const auto reply = call(table_, "shell.fs.writeFile", write_args(k.path, "evil"));
    EXPECT_EQ(reply.status, 400);
    // Dropping the last character removes the closing quote, so the quoted failure becomes a
    // prefix and the path that follows in the reply may differ.
    EXPECT_TRUE(reply.body.starts_with(json::quote(k.failure).substr(0, json::quote(k.failure).size() - 1)))
        << reply.body;
  }
  EXPECT_EQ(read_all(outside / "victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "cache-evil" / "x.png"));
  EXPECT_FALSE(fs::exists(cache_ / "no-such-dir"));

  struct Bad {
    std::string args, failure;
  };
  // "not base64!" has 11 characters, which is not a multiple of 4, so the length is what gets
  // reported. The path is valid in all three cases, which leaves `data` as the only cause, and the
  // file must not have been created.
  const std::vector<Bad> bad = {
      {"{\"path\":" + json::quote(c + "/x") + ",\"data\":\"not base64!\"}",
       "Invalid argument data: invalid Base64 length"},
      {"{\"path\":" + json::quote(c + "/x") + "}", "Missing argument: data"},
      {"{\"path\":" + json::quote(c + "/x") + ",\"data\":5}", "Invalid argument data: expected a text"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    const auto reply = call(table_, "shell.fs.writeFile", b.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json::quote(b.failure));
  }
  EXPECT_FALSE(fs::exists(cache_ / "x"));
}

}  // namespace
}  // namespace tessora::shell::ops
