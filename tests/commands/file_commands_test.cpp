// "read_file_binary", "write_at_position" and "remove_path" through the dispatcher, on real files.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file.hpp"

namespace tessora::commands {
namespace {

namespace fs = std::filesystem;
using test::CommandHost;
using test::read_file;
using test::write_file;

std::uint64_t le(const std::string& s, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class FileCommands : public ::testing::Test {
 protected:
  CommandReply read(std::vector<Header> headers) {
    return d.dispatch(CommandRequest::raw_call("read_file_binary", "{}", std::move(headers)));
  }
  CommandReply write(std::string body, std::vector<Header> headers) {
    return d.dispatch(CommandRequest::raw_call("write_at_position", std::move(body), std::move(headers)));
  }
  fs::path path(const std::string& name) { return host.dir.path() / name; }

  CommandHost host;
  Dispatcher d{host.services()};
};

TEST_F(FileCommands, ReadAnswersHeaderThenBytes) {
  write_file(path("a.txt"), "hello");
  CommandReply r = read({{"path", path("a.txt").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  ASSERT_TRUE(r.raw);
  const std::string expected("\x05\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0\0hello", 26);
  EXPECT_EQ(r.body, expected);

  CommandReply end = read({{"PATH", path("a.txt").string()}, {"Offset", "5"}});
  ASSERT_TRUE(end.ok);
  ASSERT_EQ(end.body.size(), 21u);
  EXPECT_EQ(le(end.body, 0, 8), 5u);
  EXPECT_EQ(le(end.body, 8, 4), 0u);
  EXPECT_EQ(le(end.body, 12, 8), 5u);
  EXPECT_EQ(end.body[20], 1);
}

TEST_F(FileCommands, ReadLoopReassemblesALargeFileInBoundedChunks) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  write_file(path("big.bin"), data);
  std::string got;
  std::uint64_t offset = 0;
  for (int calls = 0; calls < 10; ++calls) {
    CommandReply r = read({{"path", path("big.bin").string()}, {"offset", std::to_string(offset)}});
    ASSERT_TRUE(r.ok) << r.body;
    std::uint64_t n = le(r.body, 8, 4);
    EXPECT_LE(n, kMaxChunkRead);
    ASSERT_EQ(r.body.size(), kFileChunkHeaderSize + n);
    if (r.body[20] == 1) break;
    got.append(r.body, kFileChunkHeaderSize);
    offset += n;
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(FileCommands, ReadHeaderValues) {
  write_file(path("n.bin"), std::string(2000, 'x'));
  struct Case {
    std::vector<Header> extra;
    std::uint64_t bytes;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {{{"offset", "abc"}}, 2000, 0},
      {{{"offset", "-1"}}, 2000, 0},
      {{{"offset", " 5"}}, 2000, 0},
      {{{"offset", "18446744073709551616"}}, 2000, 0},
      {{{"chunk_size", "+1024"}}, 1024, 0},
      {{{"chunk_size", ""}}, 2000, 0},
      {{{"chunk_size", "0"}, {"offset", "10"}}, 0, 10},
      {{{"offset", "1500"}, {"offset", "0"}}, 500, 1500},  // first value counts
      {{{"offset", "5000"}}, 0, 5000},
  };
  for (const Case& c : cases) {
    std::vector<Header> h = c.extra;
    h.push_back({"path", path("n.bin").string()});
    CommandReply r = read(h);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(le(r.body, 8, 4), c.bytes) << h.front().value;
    EXPECT_EQ(le(r.body, 12, 8), c.offset) << h.front().value;
    EXPECT_EQ(r.body[20], c.bytes == 0 ? 1 : 0);
  }
  CommandReply far = read({{"path", path("n.bin").string()}, {"offset", "9223372036854775808"}});
  EXPECT_FALSE(far.ok);
  EXPECT_EQ(far.body.rfind("\"定位文件失败: ", 0), 0u) << far.body;
}

TEST_F(FileCommands, ReadPathHeaderIsDecodedAndChecked) {
  fs::create_directories(path("dir"));
  write_file(path("Ünï.txt"), "abc");
  // Percent-encoded UTF-8 opens the file.
  std::string encoded = host.dir.path().string() + "/%C3%9Cn%C3%AF.txt";
  EXPECT_TRUE(read({{"path", encoded}}).ok);

  struct Case {
    std::string value;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {path("Ünï.txt").string(), "\"Invalid UTF-8 in path header\""},
      {host.dir.path().string() + "/%FF", "\"Failed to decode path: "},
      {path("a.txt").string() + "%00", "\"Invalid path: contains a NUL byte\""},
      {"relative/a.txt", "\"Invalid path: not an absolute path: relative/a.txt\""},
      {path("missing").string(), "\"无法打开文件: "},
      {path("dir").string(), "\"无法打开文件: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CommandReply r = read({{"path", c.value}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.raw);
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
  }
  EXPECT_EQ(read({}).body, "\"Missing 'path' header\"");
  // "%zz" stays as it is.
  write_file(path("%zz"), "z");
  EXPECT_TRUE(read({{"path", path("%zz").string()}}).ok);
}

TEST_F(FileCommands, WritePlacesBlocksAndRefusesOverruns) {
  const fs::path f = path("out.bin");
  const std::string p = f.string();
  write_file(f, std::string(5000, 'o'));
  CommandReply first = write(std::string(600, 'a'), {{"position", "0"}, {"size", "1000"}, {"path", p}});
  ASSERT_TRUE(first.ok) << first.body;
  EXPECT_TRUE(first.raw);
  EXPECT_TRUE(first.body.empty());
  // Answered after the write: the file is already in its final shape.
  EXPECT_EQ(read_file(f), std::string(600, 'a') + std::string(400, 'o'));

  CommandReply over = write(std::string(700, 'b'), {{"position", "400"}, {"size", "1000"}, {"path", p}});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.body, "\"Write data exceeds total file size\"");
  CommandReply past = write("c", {{"position", "1000"}, {"size", "1000"}, {"path", p}});
  EXPECT_EQ(past.body, "\"Write position exceeds total file size\"");
  EXPECT_EQ(read_file(f), std::string(600, 'a') + std::string(400, 'o'));

  EXPECT_TRUE(write(std::string(100, 'z'), {{"position", "900"}, {"size", "1000"}, {"path", p}}).ok);
  EXPECT_EQ(read_file(f).substr(900), std::string(100, 'z'));

  const fs::path fresh = path("fresh.bin");
  EXPECT_TRUE(
      write(std::string(100, 'q'), {{"position", "900"}, {"size", "1000"}, {"path", fresh.string()}}).ok);
  EXPECT_EQ(read_file(fresh), std::string(900, '\0') + std::string(100, 'q'));

  const fs::path sized = path("sized.bin");
  EXPECT_TRUE(write("", {{"position", "0"}, {"size", "10"}, {"path", sized.string()}}).ok);
  EXPECT_EQ(fs::file_size(sized), 10u);
}

TEST_F(FileCommands, WriteHeaderAndBodyFailures) {
  const std::string p = path("w.bin").string();
  EXPECT_EQ(write("x", {}).body, "\"Missing 'position' header\"");
  EXPECT_EQ(write("x", {{"position", "0"}}).body, "\"Missing 'size' header\"");
  EXPECT_EQ(write("x", {{"position", "0"}, {"size", "-1"}, {"path", p}}).body,
            "\"Failed to parse size: invalid digit found in string\"");
  EXPECT_EQ(write("x", {{"position", "0"}, {"size", "1"}, {"path", "rel"}}).body,
            "\"Invalid path: not an absolute path: rel\"");
  EXPECT_FALSE(fs::exists(p));

  CommandRequest json = CommandRequest::json_text_call("write_at_position", "{}");
  json.headers = {{"position", "0"}, {"size", "4"}, {"path", p}};
  CommandReply r = d.dispatch(std::move(json));
  EXPECT_EQ(r.body, "\"Invalid body\"");
  ASSERT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(FileCommands, RemovePathNeverFollowsLinksNorRemovesRootOrHome) {
  auto remove = [&](const std::string& p) {
    return d.dispatch(CommandRequest::json_text_call("remove_path", "{\"path\":" + json::quote(p) + "}"));
  };
  fs::create_directories(path("keep/inner"));
  write_file(path("keep/inner/f"), "1");
  fs::create_directory_symlink(path("keep"), path("link"));
  CommandReply r = remove(path("link").string());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_TRUE(fs::exists(path("keep/inner/f")));

  // A link inside a tree is removed, its target kept.
  fs::create_directories(path("tree/a/b"));
  write_file(path("tree/a/b/f"), "2");
  fs::create_directory_symlink(path("keep"), path("tree/a/to_keep"));
  EXPECT_EQ(remove(path("tree").string()).body, "null");
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(fs::exists(path("keep/inner/f")));

  write_file(path("file"), "3");
  EXPECT_EQ(remove(path("file").string()).body, "null");
  EXPECT_FALSE(fs::exists(path("file")));
  EXPECT_EQ(remove(path("absent").string()).body, "null");

  for (std::string refused :
       {std::string("/"), std::string("//"), std::string("/.."), std::string("relative")}) {
    SCOPED_TRACE(refused);
    CommandReply no = remove(refused);
    EXPECT_FALSE(no.ok);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::is_directory(home)) {
    EXPECT_FALSE(remove(home).ok);
    EXPECT_TRUE(fs::is_directory(home));
  }
}

TEST_F(FileCommands, RemovePathReportsWhatCouldNotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(path("locked/sub"));
  write_file(path("locked/sub/f"), "x");
  write_file(path("locked/g"), "y");
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  CommandReply file = d.dispatch(CommandRequest::json_text_call(
      "remove_path", "{\"path\":" + json::quote(path("locked/g").string()) + "}"));
  EXPECT_EQ(file.body.rfind("\"Failed to remove file: ", 0), 0u) << file.body;
  CommandReply dir = d.dispatch(CommandRequest::json_text_call(
      "remove_path", "{\"path\":" + json::quote(path("locked/sub").string()) + "}"));
  EXPECT_EQ(dir.body.rfind("\"Failed to remove directory: ", 0), 0u) << dir.body;
  fs::permissions(path("locked"), fs::perms::owner_all);
}

}  // namespace
}  // namespace tessora::commands
