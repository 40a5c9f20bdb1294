#include "support/paths.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessora::support
