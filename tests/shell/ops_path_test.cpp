/*
 * Runs the path operations through an OperationTable and compares their JSON replies with tables
 * of cases, then tests xdg_download_dir directly against real files. The operations work on the
 * text of a path, so the paths in the cases need not exist. A refused request is answered with
 * status 400 and the failure message as a JSON string.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "ops_call.hpp"
#include "shell/ops/args.hpp"
#include "shell/ops/path_operations.hpp"

namespace tessora::shell::ops {
namespace {

using test::call;
using test::path_args;

// Fixed directories make whole replies comparable. Tests of the other operations use the same
// table and do not depend on these values.
bridge::OperationTable path_table() {
  bridge::OperationTable table;
  add_path_operations(table, AppPaths{"/home/u/.cache/cc.tessora.sync",
                                      "/home/u/.local/share/cc.tessora.sync", "/home/u/Téléchargements"});
  return table;
}

TEST(PathOperations, DirectoriesAreTheOnesGiven) {
  const auto table = path_table();
  EXPECT_EQ(call(table, "shell.path.appCacheDir").body, "\"/home/u/.cache/cc.tessora.sync\"");
  EXPECT_EQ(call(table, "shell.path.appDataDir").body, "\"/home/u/.local/share/cc.tessora.sync\"");
  EXPECT_EQ(call(table, "shell.path.downloadDir").body, "\"/home/u/Téléchargements\"");

  // The byte 0xFF never occurs in UTF-8, so this path cannot be put in a JSON text. Registering it
  // succeeds, and the failure appears when the operation is called.
  bridge::OperationTable bad;
  add_path_operations(bad, AppPaths{std::string("/tmp/\xff"), "/d", "/dl"});
  const auto reply = call(bad, "shell.path.appCacheDir");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "\"path contains invalid UTF-8 characters\"");
}

// Expected answers are those of Node's path.posix (extname without its dot).
TEST(PathOperations, BasenameDirnameExtnameFollowNode) {
  struct Case {
    std::string path, basename, dirname, extname;
  };
  // Trailing slashes are ignored, but only one slash is removed between directory and name:
  // "//a//b//" gives the name "b" and the directory "//a/". The extension starts after the last
  // dot, unless that dot begins the name or the name is "..". So ".bashrc" has none, ".b.c" has
  // "c", and "b." has an empty one.
  const std::vector<Case> cases = {
      {"/", "", "/", ""},
      {"/a", "a", "/", ""},
      {"/a/", "a", "/", ""},
      {"/a/b", "b", "/a", ""},
      {"/a/b/", "b", "/a", ""},
      {"//a", "a", "//", ""},
      {"//a//b//", "b", "//a/", ""},
      {"/a/b.txt", "b.txt", "/a", "txt"},
      {"/a/b.txt/", "b.txt", "/a", "txt"},
      {"/a/.bashrc", ".bashrc", "/a", ""},
      {"/a/b.", "b.", "/a", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", "gz"},
      {"/a.b/c", "c", "/a.b", ""},
      {"/a/..", "..", "/a", ""},
      {"/a/.", ".", "/a", ""},
      {"/a/b..", "b..", "/a", ""},
      {"/a/..b", "..b", "/a", "b"},
      {"/a/...", "...", "/a", ""},
      {"/a/.b.c", ".b.c", "/a", "c"},
      {"/照片/Photo.JPG", "Photo.JPG", "/照片", "JPG"},
  };
  const auto table = path_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call(table, "shell.path.basename", path_args(c.path)).body, json::quote(c.basename));
    EXPECT_EQ(call(table, "shell.path.dirname", path_args(c.path)).body, json::quote(c.dirname));
    EXPECT_EQ(call(table, "shell.path.extname", path_args(c.path)).body, json::quote(c.extname));
  }
}

TEST(PathOperations, JoinFollowsNode) {
  struct Case {
    std::string parts, joined;
  };
  // Parts are joined with slashes, empty ones skipped, and the result is then normalised. For
  // example "/a/b" and "../c/" become "/a/b/../c/" and then "/a/c/", keeping the slash that ended
  // the last part. Steps above the root stay at the root, so "/a", "..", "..", "b" gives "/b". A
  // later part with a leading slash does not start afresh: "/a/" and "/b" give "/a/b".
  const std::vector<Case> cases = {
      {R"(["/a","b"])", "/a/b"},
      {R"(["/a/","/b"])", "/a/b"},
      {R"(["/a","b/"])", "/a/b/"},
      {R"(["/a","../../.."])", "/"},
      {R"(["/a","./b/./c"])", "/a/b/c"},
      {R"(["/a//b","","c"])", "/a/b/c"},
      {R"(["/a","b/..","c"])", "/a/c"},
      {R"(["/"])", "/"},
      {R"(["/","a"])", "/a"},
      {R"(["","/a"])", "/a"},
      {R"(["/a","..","..","b"])", "/b"},
      {R"(["/a/b","../c/"])", "/a/c/"},
      {R"(["/a/b","."])", "/a/b"},
      {R"(["/a/b/",".."])", "/a"},
      {R"(["/dir","file name.txt"])", "/dir/file name.txt"},
  };
  const auto table = path_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    // The parts are already written as a JSON list, so they are inserted as they stand and not
    // quoted again.
    const auto reply = call(table, "shell.path.join", "{\"parts\":" + c.parts + "}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json::quote(c.joined));
  }
}

TEST(PathOperations, RefusesRelativeAndNulPathsAndBadArguments) {
  struct Case {
    std::string op, args, failure;
  };
  const std::vector<Case> cases = {
      {"shell.path.basename", R"({"path":"a/b.txt"})", "Invalid path: not an absolute path: a/b.txt"},
      {"shell.path.dirname", R"({"path":""})", "Invalid path: not an absolute path: "},
      {"shell.path.extname", R"({"path":"/a/b\u0000.txt"})", "Invalid path: contains a NUL byte"},
      {"shell.path.extname", R"({})", "Missing argument: path"},
      {"shell.path.basename", R"({"path":7})", "Invalid argument path: expected a text"},
      {"shell.path.dirname", R"(["/a"])", "Invalid arguments: expected a JSON object"},
      {"shell.path.join", R"({"parts":["a","b"]})", "Invalid path: not an absolute path: a/b"},
      {"shell.path.join", R"({"parts":[]})", "Invalid path: not an absolute path: ."},
      {"shell.path.join", R"({"parts":["/a","b\u0000c"]})", "Invalid path: contains a NUL byte"},
      {"shell.path.join", R"({"parts":["/a",1]})", "Invalid argument parts: expected a list of texts"},
      {"shell.path.join", R"({"parts":"/a"})", "Invalid argument parts: expected a list of texts"},
      {"shell.path.join", R"({})", "Missing argument: parts"},
  };
  const auto table = path_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    const auto reply = call(table, c.op, c.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json::quote(c.failure));
  }
}

TEST(PathOperations, DownloadDirFromUserDirsFile) {
  struct Case {
    std::string file;  // contents of user-dirs.dirs; "-" for no file
    std::string expected;
  };
  // A value counts only when it is quoted and is either absolute or begins with $HOME as a whole
  // word; $HOMEX, a relative path or a commented line falls back to Downloads under the home
  // directory. When the key occurs twice the last one wins, so the final case gives /home/u/b, and
  // its carriage returns do not end up in the path.
  const std::vector<Case> cases = {
      {"-", "/home/u/Downloads"},
      {"", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
      {"# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n",
       "/data/dl"},
      {"#XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\r\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\r\n", "/home/u/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new directory for each case keeps a file written by an earlier one from being found by the
    // "-" case.
    tessora::test::TempDir config;
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before they are read below.
    if (c.file != "-") std::ofstream(config.path() / "user-dirs.dirs") << c.file;
    // Path comparison tells "/home/u/" from "/home/u", so the "$HOME/" case also requires the
    // trailing slash to be gone.
    EXPECT_EQ(xdg_download_dir("/home/u", config.path()), std::filesystem::path(c.expected));
  }
}

}  // namespace
}  // namespace tessora::shell::ops
