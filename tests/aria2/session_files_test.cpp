/*
 * Checks how the session file for an organisation is chosen and prepared on disk. startup_org_id()
 * takes an id from parsed stores, is_valid_org_id() decides whether it may be part of a file name,
 * and aria2_session_path() turns it into a file in the application's data folder. Failures come
 * back as the error text of an expected value, while details go to the log, so many tests look at
 * both. Files are made in a temporary folder that belongs to the test, apart from one case that
 * needs a directory refusing new files.
 */
#include "aria2/session_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine_fixture.hpp"
#include "support/log.hpp"

namespace tessora::aria2 {
namespace {

using test::TempDir;
using test::TestApp;

// A missing or empty file both give an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two missing levels are used, so parents must be created too. The second call finds the directory
// and leaves out the "Created" line, but still succeeds and logs the path.
TEST(AppDirTest, CreatesAMissingDirectoryOnceAndLogsBothLines) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  log::CaptureSink capture;
  auto first = ensure_app_dir(dir, "app data");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  const std::string quoted = "\"" + dir.string() + "\"";
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Created app data directory: " + quoted,
                                                          "app data directory: " + quoted}));
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "sync_lib::utils");

  capture.clear();
  ASSERT_TRUE(ensure_app_dir(dir, "app data"));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"app data directory: " + quoted}));
}

TEST(AppDirTest, FailuresLogTheCauseAndAnswerTheFixedText) {
  TempDir tmp;
  // The temporary stream closes at the end of the statement, so a regular file is in place before
  // the directory calls.
  std::ofstream(tmp.path() / "file") << "x";
  log::CaptureSink capture;

  // The directory argument may itself be an error. Its cause, "no home", goes to the log; the
  // caller gets the fixed text without it.
  auto unnamed = ensure_app_dir(std::unexpected(std::string("no home")), "app data");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "Could not get app app data directory");
  EXPECT_TRUE(capture.contains("Could not determine app app data directory: no home"));

  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's permissions.
  auto blocked = ensure_app_dir(tmp.path() / "file" / "sub", "log");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create log directory");
  EXPECT_TRUE(capture.contains("Failed to create log directory: "));
}

// An id may hold ASCII letters, digits, "_" and "-", up to 64 characters: 64 pass, 65 do not. This
// keeps separators and dots out of the file name. The empty id is valid and gives
// "aria2-.session".
TEST(OrgIdTest, OnlyShortPlainNamesMayNameASessionFile) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The id with a NUL needs its explicit length of 3; built from the literal alone it would stop
  // at "a" and be valid. The last case is one accented letter in UTF-8, refused because its two
  // bytes are outside ASCII.
  const Case cases[] = {
      {"", true},
      {"0", true},
      {"1234567890", true},
      {"team_A-9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"a/b", false},
      {"..", false},
      {"a\\b", false},
      {"c:", false},
      {"a b", false},
      {"a.b", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_org_id(c.id), c.valid) << "id: " << c.id;
}

TEST(SessionPathTest, CreatesAnEmptyPrivateFileWhenMissingAndKeepsAnExistingOne) {
  TempDir tmp;
  TestApp app(tmp.path() / "data");
  log::CaptureSink capture;

  auto created = aria2_session_path(app, "7");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, tmp.path() / "data" / "aria2-7.session");
  EXPECT_EQ(std::filesystem::file_size(*created), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(created->c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 means that only the owner can read or
  // write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(capture.contains("aria2 data path: \"" + created->string() + "\""));
  EXPECT_TRUE(capture.contains("aria2 data path not exists, creating file"));

  // Gives the file contents, so that a second call which truncated or recreated it would be
  // noticed.
  std::ofstream(*created) << "http://127.0.0.1:1/a\n gid=0123456789abcdef\n";
  capture.clear();
  auto again = aria2_session_path(app, "7");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_all(*again), "http://127.0.0.1:1/a\n gid=0123456789abcdef\n");
  EXPECT_FALSE(capture.contains("creating file"));

  auto empty = aria2_session_path(app, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filename(), "aria2-.session");
}

// The data folder does not exist beforehand. Its absence afterwards shows that the id is checked
// before the folder is created, not just before the file.
TEST(SessionPathTest, InvalidIdIsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  TestApp app(tmp.path() / "data");
  for (const std::string& id : std::vector<std::string>{"../evil", "a/b", "x:y", std::string(65, '1')}) {
    auto refused = aria2_session_path(app, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInvalidOrgIdMessage);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "evil.session"));
}

TEST(SessionPathTest, DirectoryAndFileFailuresGiveTheirTexts) {
  TempDir tmp;
  log::CaptureSink capture;
  TestApp unnamed(tmp.path());
  unnamed.fail_data_dir("no data dir");
  auto e1 = aria2_session_path(unnamed, "1");
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error(), "Could not get app app data directory");

  // A directory that holds no new files, whoever we are.
  TestApp proc("/proc/self");
  auto impossible = aria2_session_path(proc, "3");
  ASSERT_FALSE(impossible);
  EXPECT_TRUE(impossible.error().starts_with("Failed to create aria2.session file: ")) << impossible.error();
}

}  // namespace
}  // namespace tessora::aria2

namespace tessora::aria2 {
namespace {

// The first store whose requestToken.orgId is a string decides, even if the string is empty. A
// number such as 7 is passed over and the second store's "9" is used. A string that fails the id
// check ends the search: "../../x" gives "0", although the second store holds a usable "9".
TEST(StartupOrgIdTest, FirstStoreWithATextOrgIdWinsElseZero) {
  struct Case {
    const char* name;
    const char* oversea;  // nullptr: file absent
    const char* legacy;
    std::string org;
  };
  const Case cases[] = {
      {"both absent", nullptr, nullptr, "0"},
      {"oversea first", R"({"requestToken":{"orgId":"7"}})", R"({"requestToken":{"orgId":"9"}})", "7"},
      {"falls back without requestToken", R"({"appLanguage":"en"})", R"({"requestToken":{"orgId":"9"}})",
       "9"},
      {"falls back on a number", R"({"requestToken":{"orgId":7}})", R"({"requestToken":{"orgId":"9"}})", "9"},
      {"null and object ids give 0", R"({"requestToken":{"orgId":null}})", R"({"requestToken":{"orgId":{}}})",
       "0"},
      {"token not an object", R"({"requestToken":"x"})", nullptr, "0"},
      {"empty id is an id", R"({"requestToken":{"orgId":""}})", R"({"requestToken":{"orgId":"9"}})", ""},
      {"unusable id gives 0", R"({"requestToken":{"orgId":"../../x"}})", R"({"requestToken":{"orgId":"9"}})",
       "0"},
  };
  log::CaptureSink capture;
  for (const auto& c : cases) {
    // The parsed values must outlive the call, since the stores array only points at them. An
    // absent file becomes a null pointer in its place, which keeps the order of preference.
    std::optional<json::Value> a;
    std::optional<json::Value> b;
    if (c.oversea) a = std::move(*json::parse(c.oversea));
    if (c.legacy) b = std::move(*json::parse(c.legacy));
    const json::Value* stores[] = {a ? &*a : nullptr, b ? &*b : nullptr};
    EXPECT_EQ(startup_org_id(stores), c.org) << c.name;
  }
  // The capture spans the whole loop; the "unusable id" case is the one meant to log this line.
  EXPECT_TRUE(capture.contains("stored orgId cannot name a session file"));
}

}  // namespace
}  // namespace tessora::aria2
