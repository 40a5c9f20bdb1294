#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessora::support {
namespace {

TEST(Utf8Test, AcceptsWellFormedText) {
  for (std::string_view text : {"", "plain ascii", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87",
                                "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
}

TEST(Utf8Test, RejectsMalformedSequences) {
  struct Case {
    const char* name;
    std::string_view bytes;
  } cases[] = {
      {"stray continuation", "a\x80z"},        {"truncated two-byte", "caf\xc3"},
      {"truncated four-byte", "\xf0\x9f\x98"}, {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"}, {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},   {"invalid lead", "\xff"},
      {"continuation missing", "\xe4\xb8z"},
  };
  for (const auto& c : cases) EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.name;
}

TEST(Utf8Test, DecodesCodePointAndLength) {
  const std::string_view text = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  auto a = decode_utf8(text, 0);
  auto e = decode_utf8(text, 1);
  auto zh = decode_utf8(text, 3);
  auto smile = decode_utf8(text, 6);
  ASSERT_TRUE(a && e && zh && smile);
  EXPECT_EQ(a->code_point, U'a');
  EXPECT_EQ(e->code_point, U'\u00e9');
  EXPECT_EQ(e->length, 2u);
  EXPECT_EQ(zh->code_point, U'\u4e2d');
  EXPECT_EQ(zh->length, 3u);
  EXPECT_EQ(smile->code_point, U'\U0001F600');
  EXPECT_EQ(smile->length, 4u);
  EXPECT_FALSE(decode_utf8(text, 2));  // inside a sequence
}

}  // namespace
}  // namespace tessora::support
