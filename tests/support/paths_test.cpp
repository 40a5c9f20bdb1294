#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessora::support {
namespace {

TEST(PathsTest, Utf8PathsBecomeTheirTextUnchanged) {
  for (const char* text :
       {"/home/me/file.bin", "relative/./dir/../x", "/data/\xe4\xb8\xad\xe6\x96\x87.mov", ""}) {
    auto converted = path_to_utf8(std::filesystem::path(text));
    ASSERT_TRUE(converted.has_value()) << text;
    EXPECT_EQ(*converted, text);
  }
}

TEST(PathsTest, PathsWithInvalidUtf8AreRefused) {
  for (const char* text : {"/tmp/bad\xff.bin", "/tmp/latin1-caf\xe9", "/tmp/\xed\xa0\x80"}) {
    auto converted = path_to_utf8(std::filesystem::path(text));
    ASSERT_FALSE(converted.has_value()) << text;
    EXPECT_EQ(converted.error(), "path contains invalid UTF-8 characters");
  }
}

TEST(PathsTest, DotSegmentsAreFoundOnlyAsWholeSegments) {
  const struct {
    std::string text;
    bool dotted;
  } cases[] = {
      {"/a/../b", true},   {"/a/./b", true},    {"/a/b/..", true},     {"/a/b/.", true},  {"..", true},
      {".", true},         {"../a", true},      {"/a/b/../", true},    {"/a//./b", true}, {"/a/b", false},
      {"/a/..b/c", false}, {"/a/b../c", false}, {"/a/.hidden", false}, {"/a/...", false}, {"/a//b/", false},
      {"", false},         {"/", false},        {"/a/b.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dot_segment(c.text), c.dotted) << c.text;
}

TEST(PathsTest, NulBytesAnywhereAreFound) {
  EXPECT_TRUE(holds_nul(std::string("/a/b\0x", 7)));
  EXPECT_TRUE(holds_nul(std::string("\0", 1)));
  EXPECT_FALSE(holds_nul("/a/b"));
  EXPECT_FALSE(holds_nul(""));
}

}  // namespace
}  // namespace tessora::support
