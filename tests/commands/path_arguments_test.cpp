// Every command that takes a path, through the dispatcher, with texts that would name another place than
// they say: a NUL byte (the system would read only the text before it), "." and ".." segments, a relative
// path. None of them reaches a file: no task is made, nothing is read, written or removed. Every bad path,
// read as the old code did, names only something inside the test's own folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file.hpp"
#include "commands/upload.hpp"
#include "common/upload_harness.hpp"
#include "engine_services.hpp"
#include "support/json.hpp"

namespace tessora::commands {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Every byte outside a small safe set as %XX, as the interface encodes a header.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // isalnum is defined only for unsigned char values and EOF, and the shift below needs a
    // non-negative number.
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(c);
    } else {
      // The high four bits give the first digit and the low four the second, so a NUL byte becomes
      // "%00" and 0xC3 becomes "%C3". A "%" in the text is encoded too, so decoding gives back
      // exactly the original.
      out.append({'%', kHex[b >> 4], kHex[b & 15]});
    }
  }
  return out;
}

// A bad path and the path check's text for it.
struct BadPath {
  std::string what;
  std::string path;
  std::string invalid_text;
  bool nul = false;
};

// How one command is called with a path, and what it must answer for a bad one.
struct PathCommand {
  std::string name;
  std::function<CommandRequest(const std::string& path)> request;
  std::function<void(const CommandReply&, const BadPath&)> check;
};

class PathArguments : public ::testing::Test {
 protected:
  PathArguments() {
    Services s = host.services();
    // The upload commands work on the harness's manager, so the harness has to outlive the
    // dispatcher.
    s.upload = make_upload_commands(*harness.manager);
    dispatcher.emplace(std::move(s));

    // <dir>/outside.txt, <dir>/victim/keep, <dir>/deep/a/victim/keep, <dir>/deeplink -> deep/a/b
    write_file(root() / "outside.txt", "outside");
    // The two "victim" folders catch both readings of "deeplink/../victim": shortened as text it
    // is <dir>/victim, while the system follows the link first and arrives at <dir>/deep/a/victim.
    // Their files differ in content, so neither can be mistaken for the other.
    fs::create_directories(root() / "victim");
    write_file(root() / "victim" / "keep", "victim");
    fs::create_directories(root() / "deep" / "a" / "b");
    fs::create_directories(root() / "deep" / "a" / "victim");
    write_file(root() / "deep" / "a" / "victim" / "keep", "deep victim");
    fs::create_directory_symlink(root() / "deep" / "a" / "b", root() / "deeplink");
  }

  fs::path root() const { return host.dir.path(); }

  std::vector<BadPath> bad_paths() const {
    const std::string dir = root().string();
    // The NUL is added as a one-character string, because a literal would end at it. Cut at the
    // NUL, the path names outside.txt, which exists, so a command that lost the rest would succeed
    // visibly.
    const std::string nul = dir + "/outside.txt" + std::string(1, '\0') + "x";
    auto dotted = [](const std::string& p) {
      return "Invalid path: contains a \".\" or \"..\" segment: " + p;
    };
    return {
        {"NUL byte", nul, "Invalid path: contains a NUL byte", true},
        {"NUL byte in a folder name", dir + std::string(1, '\0') + "/victim",
         "Invalid path: contains a NUL byte", true},
        {"'..' after a link", dir + "/deeplink/../victim", dotted(dir + "/deeplink/../victim")},
        {"'..' at the end", dir + "/victim/..", dotted(dir + "/victim/..")},
        {"'.' segment", dir + "/./victim", dotted(dir + "/./victim")},
        {"relative", "no-such-folder-7f3a/victim",
         "Invalid path: not an absolute path: no-such-folder-7f3a/victim"},
    };
  }

  void expect_nothing_touched() {
    EXPECT_EQ(read_file(root() / "outside.txt"), "outside");
    EXPECT_EQ(read_file(root() / "victim" / "keep"), "victim");
    EXPECT_EQ(read_file(root() / "deep" / "a" / "victim" / "keep"), "deep victim");
    EXPECT_TRUE(fs::is_symlink(root() / "deeplink"));
    // Asks through the same dispatcher for the task list, so a task made from a bad path is
    // noticed even when no file changed.
    CommandReply tasks = dispatcher->dispatch(CommandRequest::json_text_call("get_all_tasks", "{}"));
    EXPECT_EQ(tasks.body, "[]");
  }

  static std::string create_args(const std::string& path) {
    return R"({"request":{"file_path":)" + json::quote(path) + R"(,"remote_path":"sync/x.bin"}})";
  }

  std::vector<PathCommand> path_commands() const {
    // Shared by the commands that answer with the path check's text as a plain JSON string; the
    // two upload commands have answers of their own.
    auto text_failure = [](const CommandReply& r, const BadPath& bad) {
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.raw);
      EXPECT_EQ(r.body, json::quote(bad.invalid_text));
    };
    return {
        {"create_upload_task",
         [](const std::string& p) {
           return CommandRequest::json_text_call("create_upload_task", create_args(p));
         },
         [](const CommandReply& r, const BadPath& bad) {
           EXPECT_FALSE(r.ok);
           // A name the system cannot take fails as the existence check does.
           const upload::CommandError want = bad.nul
                                                 ? upload::CommandError::file("File not found: " + bad.path)
                                                 : upload::CommandError::invalid_input(bad.invalid_text);
           EXPECT_EQ(r.body, want.to_json());
         }},
        {"create_batch_upload_tasks",
         [](const std::string& p) {
           return CommandRequest::json_text_call(
               "create_batch_upload_tasks",
               R"({"request":{"files":[{"file_path":)" + json::quote(p) +
                   R"(,"remote_path":"r/x"}],"oss_config":{"provider":"Aliyun"}}})");
         },
         [](const CommandReply& r, const BadPath& bad) {
           // The batch call succeeds as a whole and reports the bad file as its single failed
           // entry, with no successful one.
           ASSERT_TRUE(r.ok) << r.body;
           auto v = json::parse(r.body);
           ASSERT_TRUE(v);
           EXPECT_EQ(v->find("total_tasks")->as_number().u, 1u);
           EXPECT_TRUE(v->find("successful_tasks")->items().empty());
           ASSERT_EQ(v->find("failed_tasks")->items().size(), 1u);
           // A failed entry is an array whose second element is the reason.
           EXPECT_EQ(v->find("failed_tasks")->items()[0].items()[1].as_string(),
                     bad.nul ? "File not found: " + bad.path : bad.invalid_text);
         }},
        {"read_file_binary",
         [](const std::string& p) {
           // The path is encoded here, so a NUL arrives as "%00" and the check has to look at the
           // decoded text.
           return CommandRequest::raw_call("read_file_binary", "{}", {{"path", percent_encoded(p)}});
         },
         text_failure},
        {"write_at_position",
         [](const std::string& p) {
           // "new bytes" is 9 bytes long and starts at 0, so position and size are valid and only
           // the path can be refused.
           return CommandRequest::raw_call("write_at_position", "new bytes",
                                           {{"position", "0"}, {"size", "9"}, {"path", percent_encoded(p)}});
         },
         text_failure},
        {"remove_path",
         [](const std::string& p) {
           return CommandRequest::json_text_call("remove_path", "{\"path\":" + json::quote(p) + "}");
         },
         text_failure},
    };
  }

  // The order matters: members are destroyed in reverse, so the dispatcher goes before the host
  // and the manager it works with. It is optional because its services are put together in the
  // constructor body.
  tessora::test::ManagerHarness harness;
  test::CommandHost host;
  std::optional<Dispatcher> dispatcher;
};

// Commands whose arguments name no local file. "switch_aria2_profile" turns its `orgId` into a session
// file name and has its own test below.
const std::set<std::string> kTakesNoPath = {
    "get_task",
    "get_tasks_batch",
    "get_all_tasks",
    "get_tasks_by_status",
    "get_tasks_by_status_fast",
    "get_task_ids_by_status_fast",
    "get_completed_task_ids",
    "pause_task",
    "resume_task",
    "cancel_task",
    "retry_task",
    "delete_upload_task",
    "batch_pause_tasks",
    "batch_resume_tasks",
    "batch_cancel_tasks",
    "cancel_all_incomplete_tasks",
    "cleanup_completed_tasks",
    "cleanup_invalid_upload_tasks",
    "clear_all_upload_task",
    "get_task_statistics",
    "get_task_status_fast",
    "get_task_status_statistics",
    "get_all_task_status_records",
    "rebuild_task_status_table",
    "get_system_status",
    "open_devtools",
    "start_aria2",
    "is_healthy_aria2",
    "switch_aria2_profile",
    "force_shutdown_aria2",
    "change_tray_lng",
};

TEST_F(PathArguments, EveryCommandOfTheTableIsCovered) {
  std::set<std::string> with_path;
  for (const PathCommand& c : path_commands()) with_path.insert(c.name);
  for (std::string_view name : command_names()) {
    const std::string n(name);
    // Two booleans that differ mean the name is in exactly one list. A new command therefore fails
    // here until it is given a path case or entered in kTakesNoPath.
    EXPECT_NE(with_path.contains(n), kTakesNoPath.contains(n)) << n << " must be in exactly one list";
  }
  // The loop sees only names the dispatcher knows; the sum also catches a listed name that is no
  // longer a command.
  EXPECT_EQ(with_path.size() + kTakesNoPath.size(), command_names().size());
}

// Five commands times six bad paths gives 30 calls, all on one fixture.
TEST_F(PathArguments, BadPathsAreRefusedByEveryPathCommand) {
  for (const PathCommand& command : path_commands()) {
    for (const BadPath& bad : bad_paths()) {
      SCOPED_TRACE(command.name + ", " + bad.what);
      CommandReply r = dispatcher->dispatch(command.request(bad.path));
      command.check(r, bad);
      // Done after each call, so damage is reported under the command and path that caused it, not
      // at the end.
      expect_nothing_touched();
    }
  }
}

// The counterpart to the refusals: without it, commands that refused every path would pass the
// test above.
TEST_F(PathArguments, TheSameCommandsStillTakeAPlainAbsolutePath) {
  const std::string file = (root() / "outside.txt").string();
  CommandReply made =
      dispatcher->dispatch(CommandRequest::json_text_call("create_upload_task", create_args(file)));
  EXPECT_TRUE(made.ok) << made.body;
  CommandReply read = dispatcher->dispatch(
      CommandRequest::raw_call("read_file_binary", "{}", {{"path", percent_encoded(file)}}));
  EXPECT_TRUE(read.ok) << read.body;
  // The answer starts with the chunk header, which is skipped to compare the content alone.
  EXPECT_EQ(read.body.substr(kFileChunkHeaderSize), "outside");
  // Repeated separators are no dot segments.
  const std::string doubled = root().string() + "//victim//keep";
  EXPECT_TRUE(
      dispatcher
          ->dispatch(CommandRequest::raw_call("read_file_binary", "{}", {{"path", percent_encoded(doubled)}}))
          .ok);
}

TEST(EngineSessionPath, AnOrgIdWithANulByteNamesNoSessionFile) {
  test::CommandHost host;
  auto s = test::services_with_engine(host);
  // Must stop the test here, since the next line takes the value out of the result.
  ASSERT_TRUE(s) << s.error();
  Dispatcher d(std::move(*s));
  // The organisation id becomes part of a file name. The first id holds a NUL after "o-1", and the
  // second is a parent-directory segment.
  for (std::string org : {std::string("o-1") + std::string(1, '\0') + "x", std::string("..")}) {
    CommandReply r = d.dispatch(
        CommandRequest::json_text_call("switch_aria2_profile", "{\"orgId\":" + json::quote(org) + "}"));
    EXPECT_FALSE(r.ok) << r.body;
  }
  // These are the names the ids would lead to: "o-1" if the text were cut at its NUL, and ".."
  // placed between "aria2-" and ".session", which gives three dots in a row.
  EXPECT_FALSE(fs::exists(host.dir.path() / "aria2-o-1.session"));
  EXPECT_FALSE(fs::exists(host.dir.path() / "aria2-...session"));
}

}  // namespace
}  // namespace tessora::commands
