// The supervisor against the real aria2c on free loopback ports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "aria2/aria2_client.hpp"
#include "aria2/session_files.hpp"
#include "common/fake_clock.hpp"
#include "common/test_http_server.hpp"
#include "engine_fixture.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::aria2 {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TestApp;

// Gives each test a client with its own folder, port and log capture. No engine runs until the
// test starts one, and the teardown stops whatever is left.
class RealEngineTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor, because a derived fixture sets manual_waits_ in its own
  // constructor, which runs before this.
  void SetUp() override {
    capture_ = std::make_unique<log::CaptureSink>();
    auto session = aria2_session_path(app_, "0");
    ASSERT_TRUE(session) << session.error();
    // The client receives a plain pointer, so sleeper_ is declared before client_ and outlives it.
    support::Sleeper* sleeper = manual_waits_ ? static_cast<support::Sleeper*>(&sleeper_) : nullptr;
    auto client = Aria2Client::create(*session, port_, test::test_timings(), sleeper);
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    // Empty when SetUp failed part way; the teardown runs even then.
    if (client_) {
      // Engines are stopped before the records are read, so that what they print while ending is
      // searched for the secret too.
      for (const auto& child : client_->processes()) EXPECT_TRUE(child->stop(5s));
      for (const auto& r : capture_->records()) {
        EXPECT_EQ(r.message.find(client_->rpc_secret()), std::string::npos) << "secret logged: " << r.message;
      }
    }
  }

  // Starts an engine and waits until it answers.
  void start_healthy() {
    ASSERT_TRUE(spawn_aria2_sidecar(*client_, app_));
    // A spawned process is not listening yet, so the check is repeated. An error counts as "not
    // yet" through value_or(false).
    ASSERT_TRUE(test::eventually([&] { return client_->health_check().value_or(false); }));
  }

  // A JSON-RPC call with the run's secret; the parsed reply.
  json::Value call(const std::string& method, const std::string& more_params = "") {
    // The token is the first parameter, so more_params must begin with a comma: with ,"g1" the
    // text becomes ["token:<secret>","g1"]. Left empty, it gives a list holding the token alone.
    const std::string params = "[" + json::quote("token:" + client_->rpc_secret()) + more_params + "]";
    auto reply = test::rpc(port_, method, params);
    // EXPECT and an early return, since the ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(reply) << reply.error().display();
    if (!reply) return {};
    auto value = json::parse(test::body_of(*reply));
    EXPECT_TRUE(value);
    return value ? std::move(*value) : json::Value{};
  }

  bool manual_waits_ = false;  // the waits of a switch are recorded instead of slept
  TempDir tmp_;
  TestApp app_{tmp_.path() / "data"};
  std::uint16_t port_ = test::free_port();
  tessora::test::ManualSleeper sleeper_;
  std::unique_ptr<log::CaptureSink> capture_;
  std::optional<Aria2Client> client_;
};

TEST_F(RealEngineTest, StartsOnLoopbackWithTheSecretOnlyInAPrivateFile) {
  start_healthy();
  const auto processes = client_->processes();
  ASSERT_EQ(processes.size(), 1u);

  // The kernel shows a process's arguments to other users in the default setup, so the secret must
  // not appear there; only the path of the file holding it may.
  const std::string cmdline = test::proc_cmdline(processes[0]->pid());
  EXPECT_EQ(cmdline.find(client_->rpc_secret()), std::string::npos);
  EXPECT_NE(cmdline.find("--conf-path=" + client_->conf_path().string()), std::string::npos);
  EXPECT_NE(cmdline.find("--rpc-listen-all=false"), std::string::npos);
  // A daemon would detach from the process that was spawned, and the client would lose track of
  // it.
  EXPECT_EQ(cmdline.find("--daemon"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(client_->conf_path().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream conf(client_->conf_path());
  std::string line;
  std::getline(conf, line);
  EXPECT_EQ(line, "rpc-secret=" + client_->rpc_secret());
}

TEST_F(RealEngineTest, EngineRefusesCallsWithoutTheToken) {
  start_healthy();
  struct Case {
    const char* name;
    std::string params;
  };
  const Case refused[] = {{"no token", "[]"}, {"wrong token", R"(["token:0000"])"}};
  for (const auto& c : refused) {
    // Sent directly, because call() would add the valid token. The request itself goes through; it
    // is the HTTP status that must report failure.
    auto reply = test::rpc(port_, "aria2.getGlobalStat", c.params);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_FALSE(reply->is_success()) << c.name;
    EXPECT_NE(test::body_of(*reply).find("Unauthorized"), std::string::npos) << c.name;
  }
  // The same method with the right token works, so the refusals above were due to the token and
  // not to the method.
  const json::Value ok = call("aria2.getGlobalStat");
  ASSERT_NE(ok.find("result"), nullptr);
}

TEST_F(RealEngineTest, SecondStartOnATakenPortEndsAndIsLoggedWhileTheFirstStaysHealthy) {
  start_healthy();
  const pid_t first = client_->processes().at(0)->pid();
  // The launch itself succeeds. The port conflict is met later by the new process, which then ends
  // with code 1.
  ASSERT_TRUE(spawn_aria2_sidecar(*client_, app_));
  // Keeps the second child's handle usable after it ends, when the client no longer lists it.
  const auto both = client_->processes();
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both[1]->wait_for_exit(10s));

  EXPECT_TRUE(capture_->contains("aria2c terminated: code: 1, signal: none"));
  const auto left = client_->processes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->pid(), first);
  EXPECT_EQ(client_->health_check(), true);
}

TEST_F(RealEngineTest, ForcedShutdownEndsOurEngineAndLeavesAnUnrelatedOneRunning) {
  start_healthy();
  const std::uint16_t other_port = test::free_port();
  // Spawned without the client, so it is not among the client's processes and the test has to stop
  // it at the end. It has no secret and accepts an empty parameter list.
  auto other = Child::spawn(test::real_aria2c(),
                            {"--enable-rpc", "--rpc-listen-all=false", "--no-conf",
                             "--rpc-listen-port=" + std::to_string(other_port)},
                            [](const ChildEvent&) {});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(test::eventually([&] {
    auto r = test::rpc(other_port, "aria2.getGlobalStat", "[]");
    return r && r->is_success();
  }));

  // Drops the lines of the start, so that the order checked below begins with the shutdown.
  capture_->clear();
  ASSERT_TRUE(client_->shutdown(true));
  EXPECT_TRUE(client_->processes().empty());
  EXPECT_EQ(client_->health_check(), false);
  // The engine's own output is logged from its watcher thread and may fall between the client's lines.
  std::vector<std::string> messages;
  for (const auto& m : capture_->messages()) {
    // Lines from the watcher thread have no fixed place, so they are left out before the order is
    // compared.
    if (!m.starts_with("aria2c terminated: ") && !m.starts_with("aria2c stderr: ")) messages.push_back(m);
  }
  // Guards the copy of the first three messages, which would otherwise run past the end of a
  // shorter list.
  ASSERT_GE(messages.size(), 3u);
  const std::vector<std::string> head(messages.begin(), messages.begin() + 3);
  EXPECT_EQ(head, (std::vector<std::string>{"Session saved successfully",
                                            "Sending force shutdown command to aria2c...",
                                            "aria2c shutdown command sent successfully"}));
  EXPECT_TRUE(capture_->contains("aria2c killed successfully"));

  EXPECT_TRUE((*other)->running());
  auto still = test::rpc(other_port, "aria2.getGlobalStat", "[]");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->is_success());
  EXPECT_TRUE((*other)->stop(5s));
}

TEST_F(RealEngineTest, PlainShutdownLetsTheEngineEndByItself) {
  start_healthy();
  // Taken before the shutdown, because an ended child disappears from processes() and could not be
  // waited for.
  const auto child = client_->processes().at(0);
  ASSERT_TRUE(client_->shutdown(false));
  EXPECT_TRUE(capture_->contains("Sending shutdown command to aria2c..."));
  EXPECT_FALSE(capture_->contains("aria2c killed successfully"));
  // A plain shutdown may return while the engine is still ending. Code 0 with no signal shows that
  // it ended by itself.
  ASSERT_TRUE(child->wait_for_exit(10s));
  EXPECT_TRUE(capture_->contains("aria2c terminated: code: 0, signal: none"));
}

// Adds a download in space 0, switches to space 7 and back, and follows the download by its gid.
TEST_F(RealEngineTest, SwitchKeepsEachSpacesDownloadsInItsOwnSession) {
  start_healthy();
  // Nothing listens on this port, so the download cannot complete and is still there to be saved
  // with the session.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(tessora::test::unused_loopback_port()) + "/a.bin";
  const json::Value added = call("aria2.addUri", ",[" + json::quote(url) + "]");
  ASSERT_NE(added.find("result"), nullptr);
  const std::string gid = added.find("result")->as_string();
  // A copy, since session_path() names the other file after the switch.
  const auto session0 = client_->session_path();

  auto session7 = aria2_session_path(app_, "7");
  ASSERT_TRUE(session7);
  capture_->clear();
  ASSERT_TRUE(client_->switch_profile(app_, *session7));
  EXPECT_EQ(client_->session_path(), *session7);
  EXPECT_TRUE(capture_->contains("switching profile to: " + session7->string()));
  EXPECT_TRUE(capture_->contains("aria2c is shutdown, starting with new session..."));
  EXPECT_TRUE(capture_->contains("aria2c is healthy, switching profile success"));
  EXPECT_EQ(client_->processes().size(), 1u);
  const json::Value in7 = call("aria2.tellStatus", "," + json::quote(gid));
  // The engine of space 7 does not know the gid, so its reply has an error member in place of a
  // result.
  EXPECT_EQ(in7.find("result"), nullptr);
  EXPECT_NE(in7.find("error"), nullptr);

  ASSERT_TRUE(client_->switch_profile(app_, session0));
  const json::Value in0 = call("aria2.tellStatus", "," + json::quote(gid));
  ASSERT_NE(in0.find("result"), nullptr) << in0.dump();
  // The download is back under its old gid, and is paused rather than running.
  EXPECT_EQ(in0.find("result")->find("status")->as_string(), "paused");
}

class RealEngineManualWaitTest : public RealEngineTest {
 protected:
  RealEngineManualWaitTest() { manual_waits_ = true; }
};

TEST_F(RealEngineManualWaitTest, SwitchGivesUpWhenTheNewEngineNeverListens) {
  start_healthy();
  // Replaced only after the first engine is up, so the switch alone launches the script. With
  // exec, sleep takes over the shell's pid and receives the stop signal itself.
  app_.set_sidecar(test::write_script(tmp_.path() / "silent-aria2c", "exec sleep 60"));
  auto session7 = aria2_session_path(app_, "7");
  ASSERT_TRUE(session7);
  capture_->clear();

  auto switched = client_->switch_profile(app_, *session7);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Timeout waiting for aria2c to start");
  // The new path stays even though the switch failed, because the failure comes after the old
  // engine was shut down. A switch that fails earlier keeps the old path.
  EXPECT_EQ(client_->session_path(), *session7);

  std::vector<std::string> retries;
  for (const auto& m : capture_->messages()) {
    if (m.starts_with("aria2c is not")) retries.push_back(m);
  }
  const int max = client_->timings().max_retries;
  // One message per attempt: with max_retries at 50 they run from 1/50 to 50/50.
  ASSERT_EQ(retries.size(), static_cast<std::size_t>(max));
  EXPECT_EQ(retries.front(), fmt::format("aria2c is not healthy, retrying... 1/{}", max));
  EXPECT_EQ(retries.back(), fmt::format("aria2c is not healthy, retrying... {}/{}", max, max));
  EXPECT_EQ(capture_->messages().back(),
            "Exceeded maximum retry attempts waiting for aria2c to become healthy");
  // One recorded pause for each retry; at 100 ms each, real sleeping would have added five
  // seconds.
  EXPECT_EQ(sleeper_.sleeps().size(), static_cast<std::size_t>(max));
  // The silent process is left alone (the fixture stops it).
  EXPECT_EQ(client_->processes().size(), 1u);
}

// With no engine listening the first request fails, so the switch stops before it changes the path
// or launches anything.
TEST_F(RealEngineTest, SwitchWithoutAnEngineFailsAndKeepsThePath) {
  const auto before = client_->session_path();
  auto session7 = aria2_session_path(app_, "7");
  ASSERT_TRUE(session7);
  auto switched = client_->switch_profile(app_, *session7);
  ASSERT_FALSE(switched);
  EXPECT_TRUE(switched.error().starts_with("error sending request for url (http://localhost:"))
      << switched.error();
  EXPECT_EQ(client_->session_path(), before);
  EXPECT_TRUE(client_->processes().empty());
  // Both shutdown messages begin with this word, so neither a plain nor a forced one was
  // announced.
  EXPECT_FALSE(capture_->contains("Sending"));
}

}  // namespace
}  // namespace tessora::aria2
