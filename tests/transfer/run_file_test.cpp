// The one opened file of a multipart run: what it reads and how it tells every kind of change from the
// file it was opened as, through its descriptor and through its path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/temp_dir.hpp"
#include "upload/transfer/completion.hpp"
#include "upload/transfer/run_file.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::upload {
namespace {

namespace fs = std::filesystem;

TEST(RunFileTest, EveryChangeOfTheOpenedFileIsToldWithItsKind) {
  const test::TempDir dir("tessora-run-file-");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string how;  // the end of the error text; empty: no change
  };
  const auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, ""},
      {"read", [](const fs::path& p) { std::ifstream(p).get(); }, ""},
      {"renamed over",
       [&](const fs::path& p) {
         write(p.string() + ".new", std::string(4096, 'b'));
         fs::rename(p.string() + ".new", p);
       },
       "(replaced)"},
      {"written in place",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('z');
       },
       "(modified)"},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 1000); }, "(size 4096 -> 1000 bytes)"},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; },
       "(size 4096 -> 4100 bytes)"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "(removed)"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / "data.bin";
    write(path, std::string(4096, 'a'));
    // A modification time in the past, so a write now is sure to change it.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto file = RunFile::open(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const FileIdentity opened = (*file)->opened();
    EXPECT_EQ(opened.size, 4096u) << c.name;
    c.change(path);
    const auto changed = (*file)->changed_from(opened);
    if (c.how.empty()) {
      EXPECT_FALSE(changed) << c.name << ": " << changed->display();
      auto read = Uploader::read_part(**file, 4000, 96, true);
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(std::string(read->bytes->begin(), read->bytes->end()), std::string(96, 'a')) << c.name;
    } else {
      ASSERT_TRUE(changed) << c.name;
      EXPECT_EQ(changed->kind(), CommandError::Kind::File) << c.name;
      EXPECT_EQ(changed->message(), "File changed during the upload: " + path.string() + " " + c.how)
          << c.name;
    }
    fs::remove(path);
  }
}

TEST(RunFileTest, AFifoOrADirectoryIsNoRunFile) {
  const test::TempDir dir("tessora-run-file-");
  EXPECT_EQ(RunFile::open(dir.path().string()).error().display(),
            "IO error: Not a regular file: " + dir.path().string());
  EXPECT_EQ(RunFile::open((dir.path() / "none").string()).error().kind(), CommandError::Kind::Io);
}

TEST(CompletionTest, TheMultipartEtagIsTheMd5OfThePartsDigestsAndTheirNumber) {
  // Two parts whose ETags are the MD5s of "a" and "b" (as S3 and OSS write them, quoted, any case).
  const std::vector<CompletedPart> parts{{"\"0CC175B9C0F1B6A831C399E269772661\"", 1},
                                         {"92eb5ffee6ae2fec3ad71c777531578f", 2}};
  // md5(md5("a") || md5("b")) in binary, then "-2".
  EXPECT_EQ(multipart_etag(parts), "96e024ba2074fe77e8e965ba43a704be-2");
  EXPECT_EQ(multipart_etag({{"not-an-md5", 1}}), "");
}

}  // namespace
}  // namespace tessora::upload
