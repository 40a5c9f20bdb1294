#include "support/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace tessora::support {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ReadsTheFourShapesInEitherCase) {
  for (std::string_view text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
       }) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().reason;
    EXPECT_EQ(id->to_string(), kCanonical) << text;
  }
}

TEST(UuidTest, RejectsOtherTextWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"not-a-uuid", "invalid length: expected 32, 36, 38 or 45 characters, found 10"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected one of [0-9a-fA-F-], found `g` at position 36"},
      {"67e5504410b1426f9247bb680e5fe0cZ",
       "invalid character: expected one of [0-9a-fA-F], found `Z` at position 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
       "invalid character: expected one of [0-9a-fA-F-], found `\xc3\xa9` at position 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected `{` and `}` around the hyphenated form"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}",
       "invalid character: expected one of [0-9a-fA-F-], found `x` at position 37"},
      {"urn:uuxd:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: expected the prefix `urn:uuid:`"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid group length in group 1: expected 8, found 12"},
      {"67e55044-10b1-426f9247-bb680e5fe0c8a", "invalid group count: expected 5, found 4"},
      {"67e5504410b1426f9247bb680e5fe0c8abcd", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-92477-b680e5fe0c8", "invalid group length in group 4: expected 4, found 5"},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().reason, c.reason) << c.text;
    EXPECT_EQ(id.error().message(), "UUID parsing failed: " + c.reason);
  }
}

TEST(UuidTest, NewIdsAreDistinctVersionFourVariantOne) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, AForkedChildMakesOtherIdsThanItsParent) {
  (void)Uuid::new_v4();  // the parent holds random bytes for further ids
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid id = Uuid::new_v4();
    const ssize_t n = ::write(pipe_fds[1], id.bytes().data(), id.bytes().size());
    ::_exit(n == static_cast<ssize_t>(id.bytes().size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::array<std::uint8_t, 16> from_child{};
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), 16);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const Uuid mine = Uuid::new_v4();
  EXPECT_NE(std::memcmp(mine.bytes().data(), from_child.data(), from_child.size()), 0);
}

TEST(UuidTest, NilAndOrdering) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  auto a = Uuid::parse("00000000-0000-0000-0000-000000000001");
  auto b = Uuid::parse("00000000-0000-0000-0000-000000000002");
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  EXPECT_FALSE(a->is_nil());
  EXPECT_NE(std::hash<Uuid>{}(*a), std::hash<Uuid>{}(*b));
}

}  // namespace
}  // namespace tessora::support
