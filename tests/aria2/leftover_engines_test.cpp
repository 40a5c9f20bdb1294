// Engines left by an earlier run on the same data folder, with the real aria2c: found by their configuration
// file, waited for, and ended when they do not end by themselves; engines of another folder are left alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "aria2/aria2_client.hpp"
#include "aria2/leftover_engines.hpp"
#include "aria2/session_files.hpp"
#include "engine_fixture.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"

namespace tessora::aria2 {
namespace {

using namespace std::chrono_literals;

// A client with a running, answering engine on a data folder of its own.
struct Engine {
  test::TempDir tmp;
  test::TestApp app{tmp.path() / "data"};
  std::optional<Aria2Client> client;

  Engine() {
    auto session = aria2_session_path(app, "0");
    EXPECT_TRUE(session);
    auto made = Aria2Client::create(*session, test::free_port(), test::test_timings());
    EXPECT_TRUE(made);
    client.emplace(std::move(*made));
    EXPECT_TRUE(spawn_aria2_sidecar(*client, app));
    EXPECT_TRUE(test::eventually([&] { return client->health_check().value_or(false); }));
  }
  ~Engine() {
    for (const auto& child : client->processes()) {
      (void)child->signal(SIGCONT);
      (void)child->stop(5s);
    }
  }
  pid_t pid() const { return client->processes().at(0)->pid(); }
};

TEST(LeftoverEnginesTest, AnEngineOfTheFolderIsWaitedForOrEndedAndOthersAreLeftAlone) {
  enum class State { ShuttingDown, Stuck, Running };
  struct Case {
    const char* name;
    State state;
    std::chrono::milliseconds wait;  // for it to end by itself
    bool ended_by_us;
  };
  const Case cases[] = {
      {"ending after a shutdown request", State::ShuttingDown, 30s, false},
      {"stuck (stopped)", State::Stuck, 300ms, true},
      {"answering, never told to end", State::Running, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine ours;
    Engine other;
    const pid_t pid = ours.pid();
    EXPECT_EQ(find_leftover_engines(ours.client->conf_path()), std::vector<pid_t>{pid});
    if (c.state == State::ShuttingDown) {
      ASSERT_TRUE(ours.client->shutdown(false));
    }
    if (c.state == State::Stuck) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }

    log::CaptureSink logs;
    EXPECT_EQ(end_leftover_engines(ours.client->conf_path(), {.wait = c.wait, .grace = 5s}), 1u);
    EXPECT_TRUE(test::eventually([&] { return ours.client->processes().empty(); })) << "reaped";
    EXPECT_TRUE(find_leftover_engines(ours.client->conf_path()).empty());
    EXPECT_TRUE(
        logs.contains("an engine of an earlier run (pid " + std::to_string(pid) + ") is still running"));
    EXPECT_EQ(logs.contains("did not end by itself; ending it"), c.ended_by_us);
    EXPECT_FALSE(logs.contains("could not be ended"));
    // The other folder's engine still serves.
    EXPECT_EQ(find_leftover_engines(other.client->conf_path()), std::vector<pid_t>{other.pid()});
    EXPECT_TRUE(other.client->health_check().value_or(false));
  }
}

// A process of this user can end between the open of its command line and the read (processes come and go
// all the time on a desktop): the read answers ESRCH then, which must not end the look-up.
TEST(LeftoverEnginesTest, ACommandLineReadAfterItsProcessEndedIsEmpty) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/cmdline";
  {
    const support::UniqueFd open_while_alive(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open_while_alive.ok());
    EXPECT_FALSE(read_command_line(open_while_alive.get()).empty());
  }
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::string read;
  EXPECT_NO_THROW(read = read_command_line(fd.get()));
  EXPECT_EQ(read, "");
}

TEST(LeftoverEnginesTest, NoEngineOfTheFolderMeansNoWait) {
  test::TempDir tmp;
  log::CaptureSink logs;
  EXPECT_EQ(end_leftover_engines(tmp.path() / kConfFileName, {.wait = 60s, .grace = 60s}), 0u);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace tessora::aria2
