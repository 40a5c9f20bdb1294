// The program tessora-sync on the test display: started with a fresh HOME, ended by SIGTERM or SIGINT
// through the normal exit (exit lines, code 0).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/free_port.hpp"
#include "common/temp_dir.hpp"
#include "spawned_process.hpp"
#include "support/build_config.hpp"
#include "support/http.hpp"

namespace tessora::desktop {
namespace {

// tessora-sync with a fresh HOME and an engine port of its own.
class Program {
 public:
  // A caller that names no `file` runs the built program; the update test passes its own copy
  // instead. Both output files lie inside `home`, so two programs sharing one home need different
  // file names, as the second start below has.
  explicit Program(const std::filesystem::path& home, std::vector<std::string> env = {},
                   std::string file = TESSORA_PROGRAM_PATH)
      : process_(std::move(file), {}, with_home(home, std::move(env)), home / "stdout.txt",
                 home / "stderr.txt") {}

  // Waits (within a generous limit) until `text` is `times` times on standard output.
  bool wait_for_output(std::string_view text, int times = 1) {
    // Reads the whole output again on each call, so text written before the wait began counts too,
    // and more than `times` occurrences also pass.
    const auto seen = [&] { return count(out(), text) >= times; };
    // 600 rounds of 100 ms make a limit of about 60 seconds. A program that has ended writes
    // nothing more, so the loop stops early instead of using up the limit.
    for (int i = 0; i < 600 && !seen() && process_.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Counts once more, because the text may have arrived between the last check and the end of
    // the process.
    return seen();
  }

  int stop(int sig) { return process_.stop(sig); }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }

 private:
  static std::vector<std::string> with_home(const std::filesystem::path& home, std::vector<std::string> env) {
    env.push_back("HOME=" + home.string());
    env.push_back("LANG=en_US.UTF-8");
    // The port is picked anew for each `Program`, so the engine does not depend on a fixed port
    // being free.
    env.push_back("TESSORA_ARIA2_PORT=" + std::to_string(tessora::test::free_port()));
    return env;
  }
  static int count(const std::string& text, std::string_view part) {
    int n = 0;
    // Occurrences do not overlap, as the search resumes behind the last match: "aa" is found twice
    // in "aaaa", at 0 and 2. `part` must not be empty, since the search would then never advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  test::SpawnedProcess process_;
};

TEST(ProgramTest, ASecondStartHandsItsLinkToTheFirstAndEnds) {
  tessora::test::TempDir home{"tessora-program-home-"};
  Program first(home.path());
  // The first program must be up before the second starts, or there would be no running instance
  // to take the link.
  ASSERT_TRUE(first.wait_for_output("database_path: ")) << first.err();

  // The same HOME as the first, but separate output files, so the checks can tell which of the two
  // wrote a line.
  test::SpawnedProcess second(TESSORA_PROGRAM_PATH, {"tessora-sync://login?code=abc"},
                              {"HOME=" + home.path().string(), "LANG=en_US.UTF-8"},
                              home.path() / "second.out", home.path() / "second.err");
  EXPECT_EQ(second.stop(0), 0) << second.err();  // ends by itself
  // The second start ended before reaching the database line that the first one printed.
  EXPECT_EQ(second.out().find("database_path"), std::string::npos);
  // The end of the second process does not prove that the first has logged the link yet, hence the
  // wait before `out` is read.
  ASSERT_TRUE(first.wait_for_output("and the deep link event was already triggered")) << first.out();
  const std::string out = first.out();
  EXPECT_NE(out.find("a new app instance was opened with [\"" + std::string(TESSORA_PROGRAM_PATH) +
                     "\", \"tessora-sync://login?code=<redacted>\"]"),
            std::string::npos)
      << out;
  // The login code must not show up in any other line of the output either.
  EXPECT_EQ(out.find("code=abc"), std::string::npos);
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(ProgramTest, SignalsEndTheProgramThroughTheNormalExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // A fresh home for each signal, so the database found at the end was created by this run.
    tessora::test::TempDir home{"tessora-program-home-"};
    Program program(home.path());
    const auto database = home.path() / ".local/share/cc.tessora.sync/tasks.db";
    ASSERT_TRUE(program.wait_for_output("database_path: \"" + database.string() + "\"")) << program.err();
    EXPECT_EQ(program.stop(sig), 0) << program.err();
    EXPECT_NE(program.out().find("exit requested, code: Some(0)"), std::string::npos) << program.out();
    EXPECT_TRUE(std::filesystem::exists(database));
  }
}

#if TESSORA_TEST_HOOKS_BUILD
// The test bridge the program serves in test-hook builds.
struct Bridge {
  // Chosen once per object: `env`, `listening` and `post` agree only when called on the same
  // `Bridge`.
  std::uint16_t port = tessora::test::free_port();
  std::string token = "program-bridge-token";

  std::vector<std::string> env() const {
    return {"TESSORA_TEST_BRIDGE_PORT=" + std::to_string(port), "TESSORA_TEST_BRIDGE_TOKEN=" + token};
  }
  std::string listening() const { return "bridge listening on 127.0.0.1:" + std::to_string(port); }
  auto post(const std::string& name) const {
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + support::http::percent_encode(name);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"x-tessora-bridge-token", token});
    request.body = support::http::bytes_of("{}");
    // Bounds a call whose program goes away before answering, as a restart may cause.
    request.timeout = std::chrono::seconds(10);
    return client.send(request);
  }
};

TEST(ProgramTest, ServesTheTestBridgeAndRestartsThroughTheNormalExit) {
  tessora::test::TempDir home{"tessora-program-home-"};
  const Bridge bridge;
  Program program(home.path(), bridge.env());
  const std::string listening = bridge.listening();
  ASSERT_TRUE(program.wait_for_output(listening)) << program.err();
  const auto post = [&](const std::string& name) { return bridge.post(name); };
  auto version = post("shell.app.version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->text(), "\"0.3.9\"");

  (void)post("shell.app.restart");  // the process may be gone before it answers
  // The line of the first start stays in the output, so only a second occurrence shows that the
  // bridge is back.
  ASSERT_TRUE(program.wait_for_output(listening, 2)) << program.out() << program.err();
  const std::string out = program.out();
  const auto exit_line = out.find("exit requested, code: Some(0)");
  ASSERT_NE(exit_line, std::string::npos) << out;
  // Searching from one past the first occurrence yields the second. The wait above ensures that it
  // exists; without it, `npos` would compare as greater and pass.
  EXPECT_GT(out.find(listening, out.find(listening) + 1), exit_line) << "started again after the exit";
  // The same process (its pid) goes on and ends normally.
  auto again = post("shell.app.version");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.err();
}

TEST(ProgramTest, ARestartStartsTheProgramFileAsItIsNowSoAnInstalledUpdateRuns) {
  tessora::test::TempDir home{"tessora-program-home-"};
  const auto folder = home.path() / "opt";
  std::filesystem::create_directories(folder);
  const auto file = folder / "tessora-sync";
  // The test replaces the program file, so it works on a copy and leaves the built program intact
  // for other tests.
  std::filesystem::copy_file(TESSORA_PROGRAM_PATH, file);
  const Bridge bridge;
  Program program(home.path(), bridge.env(), file.string());
  ASSERT_TRUE(program.wait_for_output(bridge.listening())) << program.err();

  // An update renames its verified file over the program's, as the updater's install does.
  const auto update = folder / "tessora-sync.update";
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(update) << "#!/bin/sh\necho \"updated program started with $# arguments\"\n";
  std::filesystem::permissions(update, std::filesystem::perms::owner_all);
  // Renaming swaps the directory entry while the running process keeps its old file; a restart by
  // path therefore finds the script.
  std::filesystem::rename(update, file);

  (void)bridge.post("shell.app.restart");
  // The script prints its argument count, so this line proves both that the new file ran and that
  // the restart passed it no arguments.
  ASSERT_TRUE(program.wait_for_output("updated program started with 0 arguments"))
      << program.out() << program.err();
  EXPECT_NE(program.out().find("exit requested, code: Some(0)"), std::string::npos);
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

#endif

}  // namespace
}  // namespace tessora::desktop
