// Files dragged onto the window: the paths taken from a uri-list and the event payload the page gets.
#include "linux/drop_paths.hpp"

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace tessora::desktop {
namespace {

TEST(DropPathsTest, TakesTheLocalFilesOfAUriList) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"one file, LF", "file:///home/u/a.txt\n", {"/home/u/a.txt"}},
      {"CRLF lines, no final newline", "file:///a\r\nfile:///b", {"/a", "/b"}},
      {"escaped spaces", "file:///home/u/My%20Files/report%201.pdf\r\n", {"/home/u/My Files/report 1.pdf"}},
      {"non-ASCII, escaped and raw",
       "file:///tmp/%E4%B8%AD%E6%96%87.png\r\nfile:///tmp/caf%C3%A9\r\n",
       {"/tmp/中文.png", "/tmp/café"}},
      {"localhost host", "file://localhost/srv/x\r\n", {"/srv/x"}},
      {"other schemes and hosts skipped",
       "https://example.test/a.png\r\nfile://otherhost/etc/x\r\ntrash:///y\r\nfile:///kept\r\n",
       {"/kept"}},
      {"comments and blank lines", "# a comment\r\n\r\n  file:///z  \r\n", {"/z"}},
      {"bad escapes skipped", "file:///bad%zz\r\nfile:///nul%00byte\r\nfile:///good\r\n", {"/good"}},
      {"not UTF-8 skipped", "file:///latin%E9\r\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.name;
  }
}

TEST(DropPathsTest, PayloadCarriesTypePathsAndPosition) {
  const std::string text =
      drop_payload(DropPhase::Drop, {"/tmp/a \"quoted\" \\ file", "/tmp/中文"}, 120.5, 33);
  // Parsing shows that the escaped quotes and backslash form valid JSON. The comparison after it
  // is exact, so key order and number form count too: 120.5 keeps its fraction and 33 gets none.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(
      text,
      R"({"type":"drop","paths":["/tmp/a \"quoted\" \\ file","/tmp/中文"],"position":{"x":120.5,"y":33}})");
  // Without paths the array is still present, only empty, and the leave event below carries a
  // position like the others.
  EXPECT_EQ(drop_payload(DropPhase::Enter, {}, 0, 0),
            R"({"type":"enter","paths":[],"position":{"x":0,"y":0}})");
  EXPECT_EQ(drop_payload(DropPhase::Over, {}, 1, 2),
            R"({"type":"over","paths":[],"position":{"x":1,"y":2}})");
  EXPECT_EQ(drop_payload(DropPhase::Leave, {}, 1, 2),
            R"({"type":"leave","paths":[],"position":{"x":1,"y":2}})");
}

}  // namespace
}  // namespace tessora::desktop
