// Reading a part for upload: the bytes of the range and, from the same pass, digests equal to MD5 and
// SHA-256 computed separately over them, whatever the range's length and offset against the read blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/temp_dir.hpp"
#include "support/crypto.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::upload {
namespace {

constexpr std::uint64_t kKiB = 1024;

TEST(ReadPartTest, DigestsOfTheRangeReadEqualSeparateMd5AndSha256) {
  const test::TempDir dir("tessora-read-part-");
  const std::string path = (dir.path() / "data.bin").string();
  std::string data(1100 * kKiB + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  std::ofstream(path, std::ios::binary) << data;

  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
  } cases[] = {
      {0, data.size()},        // the whole file, several read blocks and a short last one
      {0, 256 * kKiB},         // exactly one read block
      {3, 512 * kKiB + 1},     // unaligned start, one byte past two blocks
      {data.size() - 10, 10},  // the file's last bytes
      {100 * kKiB + 1, 64 * kKiB - 1},
  };
  for (const auto& c : cases) {
    const std::string_view expected = std::string_view(data).substr(c.offset, c.size);
    for (bool with_sha256 : {true, false}) {
      auto read = Uploader::read_part(path, c.offset, c.size, with_sha256);
      ASSERT_TRUE(read.has_value()) << read.error().display();
      const auto& bytes = *read->bytes;
      ASSERT_EQ(bytes.size(), c.size);
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == expected)
          << c.offset << "+" << c.size;
      EXPECT_EQ(support::to_hex(read->digests.md5), support::md5_hex(expected)) << c.offset << "+" << c.size;
      ASSERT_EQ(read->digests.sha256.has_value(), with_sha256);
      if (with_sha256) {
        EXPECT_EQ(support::to_hex(*read->digests.sha256), support::sha256_hex(expected))
            << c.offset << "+" << c.size;
      }
    }
  }

  // A range past the end is a short read, never a part with unread bytes.
  auto past = Uploader::read_part(path, data.size() - 10, 11, true);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "early eof");
}

}  // namespace
}  // namespace tessora::upload
