// The uploader's file read: exact ranges of a regular file, and texts or files that must never be read
// (a NUL byte in the name, a FIFO that would block, a device, a file whose size the system makes up).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/temp_dir.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::upload {
namespace {

TEST(UploaderFileReadTest, ReadsExactRangesOfRegularFilesOnly) {
  test::TempDir dir;
  const std::string file = (dir.path() / "data.bin").string();
  std::ofstream(file, std::ios::binary) << "0123456789";
  auto middle = Uploader::read_file_range(file, 3, 4);
  ASSERT_TRUE(middle) << middle.error().display();
  EXPECT_EQ(std::string((*middle)->begin(), (*middle)->end()), "3456");
  auto past = Uploader::read_file_range(file, 8, 4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "IO error: early eof");
  const std::string empty = (dir.path() / "empty.bin").string();
  std::ofstream(empty, std::ios::binary).flush();
  auto nothing = Uploader::read_file_range(empty, 0, 0);
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_TRUE((*nothing)->empty());

  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string nul = file + std::string(1, '\0') + "x";  // the system would read data.bin
  // Sized 0 by the system but read as bytes: its size is no size.
  const std::string generated = "/proc/self/environ";
  for (const std::string& refused :
       {fifo, std::string("/dev/null"), std::string("/dev/zero"), nul, generated}) {
    SCOPED_TRACE(refused);
    auto got = Uploader::read_file_range(refused, 0, refused == generated ? 0 : 4);  // at once, FIFO too
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CommandError::Kind::Io);
    EXPECT_EQ(got.error().message(), "Not a regular file: " + refused);
  }
}

}  // namespace
}  // namespace tessora::upload
