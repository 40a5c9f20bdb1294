// "read_file_binary", "write_at_position" and "remove_path" through the dispatcher, on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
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

// Walks from the highest byte down, shifting what it has left by eight each time, so the bytes 05
// 00 00 00 with width 4 give 5. The cast to unsigned char matters: a plain char may be signed, and
// a byte such as 0xFF would then set all the upper bits. There is no bounds check, so at + width
// must lie within the string.
std::uint64_t le(const std::string& s, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Sets an environment value for the life of the object, then puts the old one back.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set at all, which differs from set to an empty
    // text; that case has to end in unsetenv.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, at a moment nobody expects.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Opens the FIFO's other end once, so a reader stuck in its open returns (a failing test then ends
// instead of hanging).
void release_reader(const fs::path& fifo) {
  // With O_NONBLOCK a write-only open of a FIFO fails at once when no reader is there, instead of
  // waiting for one. One call can therefore come too early and do nothing, which is why the caller
  // repeats it.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Shared set-up for the file command tests: a fresh host directory for each test and a dispatcher
// built from that host's services. The host is declared first because the dispatcher is
// constructed from it and must be destroyed before it.
class FileCommands : public ::testing::Test {
 protected:
  // The reply, or a failure when none came within 10 s (then `unblock` runs and the late reply is awaited).
  CommandReply answered_in_time(CommandRequest request, const std::function<void()>& unblock) {
    // The promise is shared with the callback, so it lives as long as the callback does, and the
    // lambda stays copyable although a promise is not.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(d.dispatch_command(std::move(request),
                                   [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    // The failure is recorded without leaving the function. The loop then calls unblock about
    // every 50 ms until the answer arrives, so no late callback is left running while the fixture
    // is torn down.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 10 s";
      while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) unblock();
    }
    return future.get();
  }
  CommandReply remove_entry(const std::string& p) {
    return d.dispatch(CommandRequest::json_text_call("remove_path", "{\"path\":" + json::quote(p) + "}"));
  }
  // The arguments travel in the headers; the "{}" body carries nothing the read needs.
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

// Pins the layout of a raw answer, all numbers little-endian: file size in 8 bytes, count of bytes
// returned in 4, offset in 8, an end flag in 1, then the data. That makes 21 bytes before the
// content.
TEST_F(FileCommands, ReadAnswersHeaderThenBytes) {
  write_file(path("a.txt"), "hello");
  CommandReply r = read({{"path", path("a.txt").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  ASSERT_TRUE(r.raw);
  // The length 26 (21 header bytes plus 5 for "hello") must be given, since the text holds NUL
  // bytes and a string built from the bare literal would stop at the first one.
  const std::string expected("\x05\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0\0hello", 26);
  EXPECT_EQ(r.body, expected);

  // Header names match in any letter case. Reading at offset 5 of a 5-byte file is a success with
  // no bytes and the end flag set, not an error.
  CommandReply end = read({{"PATH", path("a.txt").string()}, {"Offset", "5"}});
  ASSERT_TRUE(end.ok);
  ASSERT_EQ(end.body.size(), 21u);
  EXPECT_EQ(le(end.body, 0, 8), 5u);
  EXPECT_EQ(le(end.body, 8, 4), 0u);
  EXPECT_EQ(le(end.body, 12, 8), 5u);
  EXPECT_EQ(end.body[20], 1);
}

TEST_F(FileCommands, ReadLoopReassemblesALargeFileInBoundedChunks) {
  // The extra 17 bytes keep the length off a round megabyte boundary.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  write_file(path("big.bin"), data);
  std::string got;
  std::uint64_t offset = 0;
  // The limit of ten calls keeps a missing end flag from looping forever; too little data then
  // shows up in the size comparison below.
  for (int calls = 0; calls < 10; ++calls) {
    CommandReply r = read({{"path", path("big.bin").string()}, {"offset", std::to_string(offset)}});
    ASSERT_TRUE(r.ok) << r.body;
    std::uint64_t n = le(r.body, 8, 4);
    EXPECT_LE(n, kMaxChunkRead);
    // Has to be an ASSERT: it proves the body is long enough before byte 20 is read and the data
    // is appended.
    ASSERT_EQ(r.body.size(), kFileChunkHeaderSize + n);
    // The flag comes with an empty chunk, so the loop may stop before appending. The last chunk
    // that holds data is not marked, and one more call is needed to learn that the file has ended.
    if (r.body[20] == 1) break;
    got.append(r.body, kFileChunkHeaderSize);
    offset += n;
  }
  EXPECT_EQ(got.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(got == data);
}

TEST_F(FileCommands, ReadHeaderValues) {
  write_file(path("n.bin"), std::string(2000, 'x'));
  struct Case {
    std::vector<Header> extra;
    std::uint64_t bytes;
    std::uint64_t offset;
  };
  // A leading plus sign is accepted. In the fourth case offset 1500 of 2000 bytes leaves 500. An
  // offset of 5000, past the end, still succeeds: no bytes come back and the offset is echoed
  // unchanged.
  const std::vector<Case> cases = {
      {{}, 2000, 0},  // both left out: the defaults
      {{{"chunk_size", "+1024"}}, 1024, 0},
      {{{"chunk_size", "0"}, {"offset", "10"}}, 0, 10},
      {{{"offset", "1500"}, {"offset", "0"}}, 500, 1500},  // first value counts
      {{{"offset", "5000"}}, 0, 5000},
  };
  for (const Case& c : cases) {
    std::vector<Header> h = c.extra;
    // The path goes last, so h.front() in the failure messages shows the header under test; for
    // the case without extra headers it shows the path.
    h.push_back({"path", path("n.bin").string()});
    CommandReply r = read(h);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(le(r.body, 8, 4), c.bytes) << h.front().value;
    EXPECT_EQ(le(r.body, 12, 8), c.offset) << h.front().value;
    // The flag follows from the byte count alone. Asking for a chunk of 0 at offset 10 sets it as
    // well, although 1990 bytes remain.
    EXPECT_EQ(r.body[20], c.bytes == 0 ? 1 : 0);
  }
  // This is 2^63: it fits an unsigned 64-bit number, so parsing passes, but it is one more than a
  // signed file offset can hold, so the failure comes from the seek.
  CommandReply far = read({{"path", path("n.bin").string()}, {"offset", "9223372036854775808"}});
  EXPECT_FALSE(far.ok);
  EXPECT_EQ(far.body.rfind("\"定位文件失败: ", 0), 0u) << far.body;
}

TEST_F(FileCommands, ReadRefusesNumericHeadersThatAreNoNumber) {
  write_file(path("n.bin"), std::string(2000, 'x'));
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // 18446744073709551616 is 2^64, one above the unsigned 64-bit maximum, so it fails as too large,
  // while the minus sign of "-1" counts as a bad digit. An empty chunk_size is an error, unlike a
  // missing one, which takes the default. The bytes C3 BC are refused although they form a valid
  // UTF-8 letter.
  const struct {
    std::string name;
    std::string value;
    std::string text;
  } cases[] = {
      {"offset", "-1", "Failed to parse offset: " + digit},
      {"offset", "abc", "Failed to parse offset: " + digit},
      {"offset", " 5", "Failed to parse offset: " + digit},
      {"offset", "1e9", "Failed to parse offset: " + digit},
      {"offset", "18446744073709551616", "Failed to parse offset: " + large},
      {"offset", "\xC3\xBC", "Invalid UTF-8 in offset header"},
      {"chunk_size", "-1", "Failed to parse chunk_size: " + digit},
      {"chunk_size", "1e9", "Failed to parse chunk_size: " + digit},
      {"chunk_size", "18446744073709551616", "Failed to parse chunk_size: " + large},
      {"chunk_size", "", "Failed to parse chunk_size: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    // The path is good in every case, so only the numeric header can cause the refusal.
    CommandReply r = read({{"path", path("n.bin").string()}, {c.name, c.value}});
    EXPECT_FALSE(r.ok) << c.name << "=" << c.value;
    // Failures are not raw even for a command whose success is: the body is a JSON string, hence
    // json::quote in the comparison.
    EXPECT_FALSE(r.raw);
    EXPECT_EQ(r.body, json::quote(c.text)) << c.name << "=" << c.value;
  }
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
  // Non-ASCII bytes sent as they are get refused, although the same name opens when
  // percent-encoded. "%FF" decodes to a byte that is not UTF-8 and "%00" to a NUL. The file
  // "a.txt" is not created here, yet the NUL text is the answer, so that check comes before the
  // open.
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
    // Only the start is compared, because some of the expected texts are just the fixed part of a
    // longer message.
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
  // "size" is the final length of the whole file, not of the block. The 5000-byte file is cut to
  // 1000: bytes 0 to 599 become 'a' and 600 to 999 keep their 'o'.
  CommandReply first = write(std::string(600, 'a'), {{"position", "0"}, {"size", "1000"}, {"path", p}});
  ASSERT_TRUE(first.ok) << first.body;
  EXPECT_TRUE(first.raw);
  EXPECT_TRUE(first.body.empty());
  // Answered after the write: the file is already in its final shape.
  EXPECT_EQ(read_file(f), std::string(600, 'a') + std::string(400, 'o'));

  // 400 + 700 is 1100, beyond the stated 1000.
  CommandReply over = write(std::string(700, 'b'), {{"position", "400"}, {"size", "1000"}, {"path", p}});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.body, "\"Write data exceeds total file size\"");
  // Position 1000 is already outside a file of 1000 bytes. One byte there would overrun too, so
  // the text shows that the position is judged before the length of the data.
  CommandReply past = write("c", {{"position", "1000"}, {"size", "1000"}, {"path", p}});
  EXPECT_EQ(past.body, "\"Write position exceeds total file size\"");
  // Neither refusal changed a byte: the range checks come before the file is touched.
  EXPECT_EQ(read_file(f), std::string(600, 'a') + std::string(400, 'o'));

  // 900 + 100 ends exactly at the stated size, which is allowed.
  EXPECT_TRUE(write(std::string(100, 'z'), {{"position", "900"}, {"size", "1000"}, {"path", p}}).ok);
  EXPECT_EQ(read_file(f).substr(900), std::string(100, 'z'));

  // A missing file is created, and the gap before the block, bytes 0 to 899, reads as zeros.
  const fs::path fresh = path("fresh.bin");
  EXPECT_TRUE(
      write(std::string(100, 'q'), {{"position", "900"}, {"size", "1000"}, {"path", fresh.string()}}).ok);
  EXPECT_EQ(read_file(fresh), std::string(900, '\0') + std::string(100, 'q'));

  // An empty body is valid and still gives the file its size.
  const fs::path sized = path("sized.bin");
  EXPECT_TRUE(write("", {{"position", "0"}, {"size", "10"}, {"path", sized.string()}}).ok);
  EXPECT_EQ(fs::file_size(sized), 10u);
}

TEST_F(FileCommands, WriteHeaderAndBodyFailures) {
  const std::string p = path("w.bin").string();
  // With no headers at all the position is reported, and once it is there, the size: the first
  // missing header decides the text.
  EXPECT_EQ(write("x", {}).body, "\"Missing 'position' header\"");
  EXPECT_EQ(write("x", {{"position", "0"}}).body, "\"Missing 'size' header\"");
  EXPECT_EQ(write("x", {{"position", "0"}, {"size", "-1"}, {"path", p}}).body,
            "\"Failed to parse size: invalid digit found in string\"");
  EXPECT_EQ(write("x", {{"position", "0"}, {"size", "1"}, {"path", "rel"}}).body,
            "\"Invalid path: not an absolute path: rel\"");
  // The calls above failed while their headers were checked, before any file was created.
  EXPECT_FALSE(fs::exists(p));

  // Builds a JSON call and then gives it valid write headers, so the kind of body is the only
  // thing wrong.
  CommandRequest json = CommandRequest::json_text_call("write_at_position", "{}");
  json.headers = {{"position", "0"}, {"size", "4"}, {"path", p}};
  CommandReply r = d.dispatch(std::move(json));
  EXPECT_EQ(r.body, "\"Invalid body\"");
  // The body is looked at after the file has been opened, so a refused body leaves a new file
  // behind. Its length is 0 and not the requested 4, since the size is applied later.
  ASSERT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(FileCommands, WriteRefusesSizesTheFileSystemCannotHold) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(host.dir.path().c_str(), &vfs), 0);
  // The block count is widened before the multiplication, so the product is computed in 64 bits
  // whatever width the system's type has.
  const std::uint64_t capacity = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const fs::path f = path("huge.bin");
  write_file(f, "kept");
  // One byte above the capacity, then 2^62, 2^63 - 1 (the largest signed file offset) and 2^64 -
  // 1, which no signed offset can express.
  for (std::uint64_t size : {capacity + 1, std::uint64_t{1} << 62, std::uint64_t{9223372036854775807u},
                             std::uint64_t{18446744073709551615u}}) {
    // At size - 4 the four bytes of "data" end exactly at the stated size. The overrun check
    // passes there, and only the capacity limit can refuse the call.
    for (std::uint64_t position : {std::uint64_t{0}, size - 4}) {
      CommandReply r = write(
          "data",
          {{"position", std::to_string(position)}, {"size", std::to_string(size)}, {"path", f.string()}});
      EXPECT_FALSE(r.ok) << size << " at " << position;
      EXPECT_EQ(r.body, json::quote(file_system_limit_text(size, capacity))) << size << " at " << position;
      // The length is still 4, so the refusal came before the file was cut or extended.
      EXPECT_EQ(fs::file_size(f), 4u) << size << " at " << position;
    }
  }
  EXPECT_EQ(read_file(f), "kept");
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
  // symlink_status looks at the link itself. A plain exists() would follow it and say nothing
  // about the link.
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
  // Removing something that is not there counts as success, so a repeated call does no harm.
  EXPECT_EQ(remove(path("absent").string()).body, "null");

  // "//" and "/.." are other spellings of the root directory, so comparing the text with "/" would
  // not be enough to refuse them.
  for (std::string refused :
       {std::string("/"), std::string("//"), std::string("/.."), std::string("relative")}) {
    SCOPED_TRACE(refused);
    CommandReply no = remove(refused);
    EXPECT_FALSE(no.ok);
  }
  // Uses the HOME of the running process and is left out when that is unset or no directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::is_directory(home)) {
    EXPECT_FALSE(remove(home).ok);
    EXPECT_TRUE(fs::is_directory(home));
  }
}

TEST_F(FileCommands, RemovePathWithATrailingSlashRemovesTheLinkNotWhatItPointsTo) {
  // For the system, a trailing slash after a link to a directory means the directory behind it.
  // The slashes must be dropped before the path is examined, or the contents of "victim" would go
  // instead of the link.
  fs::create_directories(path("victim/sub"));
  write_file(path("victim/sub/f"), "kept");
  write_file(path("victim/g"), "kept too");
  write_file(path("plain"), "plain");
  fs::create_directory_symlink(path("victim"), path("ldir"));
  fs::create_directory_symlink(path("victim"), path("ldir2"));
  fs::create_symlink(path("plain"), path("lfile"));
  fs::create_directories(path("real/inner"));

  // "lfile/" removes the link although its target is a regular file. "plain/" answers null like an
  // absent path and leaves the file in place.
  const struct {
    std::string arg;
    fs::path gone;  // empty: nothing is removed
  } cases[] = {
      {path("ldir").string() + "/", path("ldir")},
      {path("ldir2").string() + "///", path("ldir2")},
      {path("lfile").string() + "/", path("lfile")},
      {path("plain").string() + "/", {}},  // names nothing the system can open
      {path("real").string() + "/", path("real")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    CommandReply r = remove_entry(c.arg);
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "null");
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
    }
    // Checked after every case, so a case that reached through its link is named by the trace.
    EXPECT_EQ(read_file(path("victim/sub/f")), "kept");
    EXPECT_EQ(read_file(path("victim/g")), "kept too");
    EXPECT_EQ(read_file(path("plain")), "plain");
  }
}

TEST_F(FileCommands, RemovePathKeepsFoldersThatHoldTheHomeOrTheDataDirectory) {
  fs::create_directories(path("outer/data/inner"));
  fs::create_directories(path("users/me/sub"));
  write_file(path("outer/data/tasks.db"), "db");
  write_file(path("users/me/notes"), "notes");
  fs::create_directory_symlink(path("outer"), path("olink"));
  Services s = host.services();
  // Replaces the host's app with one whose data directory is outer/data, so that folder is the one
  // to be protected.
  s.app = std::make_shared<test::TestApp>(path("outer/data"));
  Dispatcher with_data(std::move(s));
  // Set after the dispatcher was built, and the refusals below still name this home: the variable
  // is read when the command runs. The old value returns at the end of the test, even if an
  // assertion leaves it early.
  ScopedEnv home("HOME", path("users/me").string());
  auto remove_there = [&](const fs::path& p) {
    return with_data.dispatch(
        CommandRequest::json_text_call("remove_path", "{\"path\":" + json::quote(p.string()) + "}"));
  };

  // "olink/data" reaches the data directory through a link in the middle of the path, so the
  // comparison must use the resolved place. The host directory holds both protected folders, and
  // its text shows that the home directory is checked first.
  const struct {
    fs::path arg;
    std::string text;
  } refused[] = {
      {path("outer"), "Refusing to remove a directory that holds the data directory: "},
      {path("outer/data"), "Refusing to remove the data directory: "},
      {path("olink/data"), "Refusing to remove the data directory: "},
      {host.dir.path(), "Refusing to remove a directory that holds the home directory: "},
      {path("users"), "Refusing to remove a directory that holds the home directory: "},
      {path("users/me"), "Refusing to remove the home directory: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arg.string());
    CommandReply r = remove_there(c.arg);
    EXPECT_FALSE(r.ok);
    // The message repeats the path as the caller wrote it, not its resolved form.
    EXPECT_EQ(r.body, json::quote(c.text + c.arg.string()));
    EXPECT_EQ(read_file(path("outer/data/tasks.db")), "db");
    EXPECT_EQ(read_file(path("users/me/notes")), "notes");
  }
  // What lies inside them, and a link to them, may go.
  EXPECT_EQ(remove_there(path("outer/data/inner")).body, "null");
  EXPECT_EQ(remove_there(path("users/me/sub")).body, "null");
  EXPECT_EQ(remove_there(path("olink")).body, "null");
  EXPECT_FALSE(fs::exists(path("outer/data/inner")));
  EXPECT_FALSE(fs::exists(path("users/me/sub")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("olink"))));
  EXPECT_EQ(read_file(path("outer/data/tasks.db")), "db");
}

TEST_F(FileCommands, OnlyRegularFilesAreReadAndNothingIsWrittenToSystemFiles) {
  const fs::path fifo = path("pipe");
  // Nothing has the write end open, so an ordinary blocking open for reading would wait without
  // end. That is why this call goes through answered_in_time.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CommandReply from_fifo =
      answered_in_time(CommandRequest::raw_call("read_file_binary", "{}", {{"path", fifo.string()}}),
                       [&] { release_reader(fifo); });
  EXPECT_FALSE(from_fifo.ok);
  EXPECT_EQ(from_fifo.body, "\"无法打开文件: Not a regular file\"");
  // A character device is refused like the FIFO, although opening it would not block.
  EXPECT_EQ(read({{"path", "/dev/null"}}).body, "\"无法打开文件: Not a regular file\"");

  // Later calls are served: nothing is held by the FIFO.
  write_file(path("a.txt"), "abc");
  EXPECT_TRUE(read({{"path", path("a.txt").string()}}).ok);

  // Links in an ordinary folder that lead into the guarded trees: checking only the text of the
  // path would let them through.
  fs::create_symlink("/proc/self/mem", path("memlink"));
  fs::create_symlink("/dev/null", path("nulllink"));
  const std::string system = "\"Refusing to write under /proc, /sys or /dev: ";
  const std::string irregular = "\"Refusing to write to a file that is not a regular file: ";
  // A doubled leading slash must not hide "/proc". The FIFO lies in the test's own folder, so it
  // passes the location check and is refused for its type, with the other text.
  const struct {
    std::string target;
    std::string text;
  } cases[] = {
      {"/proc/self/mem", system},          {"/dev/null", system},
      {"//proc/self/mem", system},         {path("memlink").string(), system},
      {path("nulllink").string(), system}, {fifo.string(), irregular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CommandReply r =
        answered_in_time(CommandRequest::raw_call("write_at_position", "overwrite",
                                                  {{"position", "0"}, {"size", "9"}, {"path", c.target}}),
                         [&] { release_reader(fifo); });
    EXPECT_FALSE(r.ok);
    // The path shown is the one given, so for a link it is the link's name and not its target. The
    // closing quote is added here because the opening one is part of the expected text.
    EXPECT_EQ(r.body, c.text + c.target + "\"");
  }
  // lstat reads the entry without opening it, and shows that the FIFO was not replaced by a
  // regular file.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to an ordinary file still takes the write.
  fs::create_symlink(path("a.txt"), path("alink"));
  EXPECT_TRUE(write("xyz", {{"position", "0"}, {"size", "3"}, {"path", path("alink").string()}}).ok);
  EXPECT_EQ(read_file(path("a.txt")), "xyz");
}

TEST_F(FileCommands, NoFileIsCreatedUnderDevEvenThroughADanglingLink) {
  // Ordinary users can usually create files in /dev/shm, so a refusal there comes from the
  // command's own check and not from missing permissions.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  test::TempDir shm("tessora-shm-", "/dev/shm");
  // The target does not exist, so an open that creates files and follows links would make it
  // inside /dev/shm.
  fs::create_symlink(shm.path() / "through-link", path("dangling"));
  const std::string direct = (shm.path() / "direct").string();
  EXPECT_EQ(write("x", {{"position", "0"}, {"size", "1"}, {"path", direct}}).body,
            json::quote("Refusing to write under /proc, /sys or /dev: " + direct));
  // The link is not followed to make a new file.
  EXPECT_FALSE(write("x", {{"position", "0"}, {"size", "1"}, {"path", path("dangling").string()}}).ok);
  EXPECT_TRUE(fs::is_empty(shm.path()));
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
}

TEST_F(FileCommands, RemovePathReportsWhatCouldNotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(path("locked/sub"));
  write_file(path("locked/sub/f"), "x");
  write_file(path("locked/g"), "y");
  // Without write permission the folder can still be listed and entered, but no entry in it can be
  // removed.
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  CommandReply file = d.dispatch(CommandRequest::json_text_call(
      "remove_path", "{\"path\":" + json::quote(path("locked/g").string()) + "}"));
  EXPECT_EQ(file.body.rfind("\"Failed to remove file: ", 0), 0u) << file.body;
  // "sub" itself stays writable; removing its entry needs write permission on "locked", so the
  // directory step fails.
  CommandReply dir = d.dispatch(CommandRequest::json_text_call(
      "remove_path", "{\"path\":" + json::quote(path("locked/sub").string()) + "}"));
  EXPECT_EQ(dir.body.rfind("\"Failed to remove directory: ", 0), 0u) << dir.body;
  // Gives the permissions back so that the temporary folder can be cleaned up. The checks above
  // are EXPECTs, which do not return, so a failed one cannot skip this line.
  fs::permissions(path("locked"), fs::perms::owner_all);
}

}  // namespace
}  // namespace tessora::commands
