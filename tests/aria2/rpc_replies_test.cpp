// The JSON-RPC calls against a scripted loopback server: replies a real engine does not give on demand
// (error statuses, hangs, bodies that are not JSON, an error member).
#include <gtest/gtest.h>

#include "aria2/aria2_client.hpp"
#include "common/fake_clock.hpp"
#include "common/test_http_server.hpp"
#include "engine_fixture.hpp"
#include "support/log.hpp"

namespace tessora::aria2 {
namespace {

using namespace std::chrono_literals;
using tessora::test::ScriptedReply;
using tessora::test::TestHttpServer;

// Replies built with ScriptedReply::with_status() directly, such as the 204 in the health test, do
// not get this Content-Type header.
ScriptedReply json_reply(int status, std::string body) {
  ScriptedReply r = ScriptedReply::with_status(status, std::move(body));
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// Every test gets its own loopback server, temporary folder and log capture, and a client aimed at
// the server's port. Tests either queue replies with push_reply(), which answer requests in order,
// or install a handler that answers each request. The destructor adds one check to every test: the
// RPC secret must not be in the log.
class RpcRepliesTest : public ::testing::Test {
 protected:
  RpcRepliesTest() {
    EngineTimings t = test::test_timings();
    // The short limits let the never_answer() cases end in a fraction of a second. The retry count
    // and pause are spelled out because the switch tests depend on them: the "n/10" in the log
    // lines and the ten recorded sleeps of 1s.
    t.request_timeout = 300ms;
    t.health_timeout = 300ms;
    t.max_retries = 10;
    t.retry_pause = 1000ms;
    auto c = Aria2Client::create(tmp_.path() / "aria2-0.session", server_.port(), t, &sleeper_);
    client_.emplace(std::move(*c));
  }

  ~RpcRepliesTest() override {
    // Runs after the test body while the members still exist. Tests that call capture_.clear()
    // between cases leave only the records since the last clear to be checked here.
    for (const auto& r : capture_.records()) {
      EXPECT_EQ(r.message.find(client_->rpc_secret()), std::string::npos) << "secret logged: " << r.message;
    }
  }

  // The "method" of every request the server received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      // The searched text is 10 characters long, so the name starts at at + 10 and ends before the
      // next quote. With "method":"aria2.shutdown" at position 0 the closing quote is at 24, and
      // 24 - 10 - 0 gives the 14 characters of aria2.shutdown. This relies on compact JSON with no
      // space after the colon.
      const auto at = r.body.find("\"method\":\"");
      out.push_back(r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10));
    }
    return out;
  }

  test::TempDir tmp_;
  TestHttpServer server_;
  tessora::test::ManualSleeper sleeper_;
  log::CaptureSink capture_;
  // An optional, because the client can be built only in the constructor body, once the port and
  // timings are known. Declared last so that it is destroyed first: it was given the address of
  // sleeper_.
  std::optional<Aria2Client> client_;
};

// Whole bodies are compared, so key order, missing whitespace and the token as the sole parameter
// are all fixed here. Two client calls make three requests because shutdown() first saves the
// session. The argument true selects aria2.forceShutdown; false gives aria2.shutdown, as the next
// test shows.
TEST_F(RpcRepliesTest, RequestsAreCompactObjectsWithTheTokenFirst) {
  server_.set_handler([](const auto&) { return json_reply(200, R"({"result":"OK"})"); });
  ASSERT_TRUE(client_->health_check());
  ASSERT_TRUE(client_->shutdown(true));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string token = "\"token:" + client_->rpc_secret() + "\"";
  EXPECT_EQ(
      requests[0].body,
      R"({"id":"health_check","jsonrpc":"2.0","method":"aria2.getGlobalStat","params":[)" + token + "]}");
  EXPECT_EQ(requests[1].body,
            R"({"id":"save_session","jsonrpc":"2.0","method":"aria2.saveSession","params":[)" + token + "]}");
  EXPECT_EQ(requests[2].body,
            R"({"id":"shutdown","jsonrpc":"2.0","method":"aria2.forceShutdown","params":[)" + token + "]}");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/jsonrpc");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// A save the engine answered, however badly, does not stop the shutdown. Only the exact text "OK"
// counts as saved: "ok" and null are warnings, a reply without a result is an error line. The 500
// case has a body that is not JSON and still reports the status, so the status is judged before
// the body is parsed.
TEST_F(RpcRepliesTest, SaveReplyIsLoggedAndTheShutdownStillSent) {
  struct Case {
    ScriptedReply save;
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {json_reply(200, R"({"id":"save_session","jsonrpc":"2.0","result":"OK"})"), log::Level::Info,
       "Session saved successfully"},
      {json_reply(200, R"({"result":"ok"})"), log::Level::Warn, "Session saved failed: \"ok\""},
      {json_reply(200, R"({"result":null})"), log::Level::Warn, "Session saved failed: null"},
      {json_reply(200, R"({"id":"save_session","error":{"code":1,"message":"Unauthorized"}})"),
       log::Level::Error,
       R"(Unexpected response format: {"id":"save_session","error":{"code":1,"message":"Unauthorized"}})"},
      {json_reply(500, "oops"), log::Level::Error, "Failed to save session: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    capture_.clear();
    // The server is shared by all cases and its count runs on, so each case measures from its own
    // start.
    const std::size_t before = server_.request_count();
    // Order matters: the first queued reply answers the save, the second the shutdown request.
    server_.push_reply(c.save);
    server_.push_reply(json_reply(200, R"({"id":"shutdown","jsonrpc":"2.0","result":"OK"})"));
    ASSERT_TRUE(client_->shutdown(false));
    ASSERT_EQ(server_.request_count(), before + 2);
    EXPECT_EQ(methods().back(), "aria2.shutdown");
    const auto records = capture_.records();
    // One line for the save, then three for the shutdown request. An unforced stop adds no
    // "killed" line; the forced one in ShutdownRequestFailuresAreLoggedOnly does.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.line);
    EXPECT_EQ(records[0].target, "sync_lib::aria2_client");
    EXPECT_EQ(records[1].message, "Sending shutdown command to aria2c...");
    EXPECT_EQ(records[2].message, "aria2c shutdown command sent successfully");
    EXPECT_EQ(records[3].message, R"(Response: {"id":"shutdown","jsonrpc":"2.0","result":"OK"})");
  }
}

TEST_F(RpcRepliesTest, SaveThatFailsEndsTheShutdownBeforeAnyFurtherRequest) {
  struct Case {
    const char* name;
    ScriptedReply save;
    std::string error_start;
  };
  const Case cases[] = {
      {"not JSON", json_reply(200, "<html>busy</html>"), "expected value at line 1 column 1"},
      {"hang", ScriptedReply::never_answer(), "error sending request for url (http://localhost:"},
      {"closed", ScriptedReply::close_without_reply(), "error sending request for url (http://localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    const std::size_t before = server_.request_count();
    server_.push_reply(c.save);
    const auto start = std::chrono::steady_clock::now();
    auto down = client_->shutdown(true);
    // The hang should end after the 300ms request limit; 5s leaves room for a slow machine while
    // still catching a call that waits without bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "bounded by the request time limit";
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with(c.error_start)) << down.error();
    // Just the save was sent. Although the stop was forced, neither a shutdown request nor a kill
    // follows, so an engine whose session could not be saved is left running.
    EXPECT_EQ(server_.request_count(), before + 1);
    EXPECT_FALSE(capture_.contains("Sending"));
    EXPECT_FALSE(capture_.contains("killed"));
  }
}

// Once the save has gone through, a failed shutdown request no longer changes the result:
// shutdown() returns success and the failure is seen only in the log.
TEST_F(RpcRepliesTest, ShutdownRequestFailuresAreLoggedOnly) {
  struct Case {
    ScriptedReply reply;
    std::string line;
  };
  const Case cases[] = {
      {json_reply(500, "no"), "Failed to send shutdown command: HTTP 500 Internal Server Error"},
      {ScriptedReply::close_without_reply(),
       "Failed to send shutdown command: error sending request for url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    capture_.clear();
    server_.push_reply(json_reply(200, R"({"result":"OK"})"));
    server_.push_reply(c.reply);
    ASSERT_TRUE(client_->shutdown(true));
    const auto messages = capture_.messages();
    // In order: the save result, the "Sending" line, the request failure and the kill. The failure
    // is matched by its start, since the connection error goes on with text that depends on the
    // port.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_TRUE(messages[2].starts_with(c.line)) << messages[2];
    // The forced stop follows whatever became of the request (no process of ours runs here).
    EXPECT_EQ(messages[3], "aria2c killed successfully");
  }
}

// The status alone decides: an empty 204 and a 200 with unparsable text are both healthy. A
// healthy probe logs nothing, an unhealthy one exactly one warning; an empty warn marks the
// healthy cases.
TEST_F(RpcRepliesTest, HealthIsAnyTwoHundredWithinTheLimit) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool healthy;
    std::string warn;
  };
  const Case cases[] = {
      {"2xx, any body", ScriptedReply::with_status(204), true, ""},
      {"2xx, not JSON", json_reply(200, "whatever"), true, ""},
      {"error status", json_reply(500, "{}"), false,
       "aria2c health check failed: HTTP 500 Internal Server Error"},
      {"hang", ScriptedReply::never_answer(), false,
       "aria2c health check failed: error sending request for url (http://localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    server_.push_reply(c.reply);
    EXPECT_EQ(client_->health_check(), c.healthy);
    if (c.warn.empty()) {
      EXPECT_TRUE(capture_.records().empty());
    } else {
      ASSERT_EQ(capture_.records().size(), 1u);
      EXPECT_EQ(capture_.records()[0].level, log::Level::Warn);
      EXPECT_TRUE(capture_.messages()[0].starts_with(c.warn)) << capture_.messages()[0];
    }
  }
}

TEST_F(RpcRepliesTest, EchoedSecretNeverReachesTheLog) {
  // Sends the request back as its own result, so the token sits inside the JSON that the client
  // logs. Such a result is not "OK", so the save line prints it, and the shutdown's response line
  // does too.
  server_.set_handler([](const tessora::test::RecordedRequest& r) {
    return json_reply(200, R"({"result":)" + r.body + "}");
  });
  ASSERT_TRUE(client_->shutdown(false));
  // Proves that the echoed text was logged in masked form. That the real secret is absent is
  // checked by the fixture's destructor.
  EXPECT_TRUE(capture_.contains("token:***"));
}

TEST_F(RpcRepliesTest, SwitchGivesUpWhenTheOldEngineKeepsAnswering) {
  // Each health check gets a 200 as well, so the old engine looks alive for as long as the client
  // asks.
  server_.set_handler([](const auto&) { return json_reply(200, R"({"result":"OK"})"); });
  const auto marker = tmp_.path() / "started";
  test::TestApp app(tmp_.path(),
                    test::write_script(tmp_.path() / "aria2c", "touch '" + marker.string() + "'"));

  auto switched = client_->switch_profile(app, tmp_.path() / "aria2-7.session");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Timeout waiting for aria2c to shutdown");
  // The client already holds the new path although the switch failed; the path is not rolled back.
  EXPECT_EQ(client_->session_path(), tmp_.path() / "aria2-7.session");

  std::vector<std::string> retries;
  for (const auto& m : capture_.messages()) {
    if (m.starts_with("aria2c is not shutdown, retrying... ")) retries.push_back(m);
  }
  ASSERT_EQ(retries.size(), 10u);
  EXPECT_EQ(retries.front(), "aria2c is not shutdown, retrying... 1/10");
  EXPECT_EQ(retries.back(), "aria2c is not shutdown, retrying... 10/10");
  EXPECT_EQ(capture_.messages().back(), "Exceeded maximum retry attempts waiting for aria2c to shutdown");
  // Ten checks and ten pauses: the last failed check is also followed by a pause before the client
  // gives up.
  EXPECT_EQ(sleeper_.sleeps(), std::vector<std::chrono::nanoseconds>(10, 1s));
  EXPECT_EQ(methods().size(), 2u + 10u);  // save, shutdown, then exactly ten checks
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no new engine may be started";
}

TEST_F(RpcRepliesTest, SwitchSucceedsWhenTheNewEngineAnswersAtTheThirdCheck) {
  // One server plays both engines. The replies are, in order: save, shutdown, the check that finds
  // the old engine gone, two failed checks of the new one, and the success. A 500 serves as "gone"
  // because any failed health check counts, and "{}" is enough at the end because the body is not
  // examined.
  for (auto r : {json_reply(200, R"({"result":"OK"})"), json_reply(200, R"({"result":"OK"})"),
                 json_reply(500, ""),  // the old engine is gone at the first check
                 json_reply(500, ""), json_reply(500, ""), json_reply(200, "{}")}) {
    server_.push_reply(std::move(r));
  }
  test::TestApp app(tmp_.path(), test::write_script(tmp_.path() / "aria2c", "exit 0"));
  const auto target = tmp_.path() / "aria2-7.session";
  ASSERT_TRUE(client_->switch_profile(app, target));

  std::vector<std::string> lines;
  for (const auto& m : capture_.messages()) {
    // Keeps the progress lines of the switch and drops those of the save and shutdown, which other
    // tests cover.
    if (m.starts_with("aria2c is") || m.starts_with("switching")) lines.push_back(m);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "switching profile to: " + target.string(),
                       "aria2c is shutdown, starting with new session...",
                       "aria2c is not healthy, retrying... 1/10",
                       "aria2c is not healthy, retrying... 2/10",
                       "aria2c is healthy, switching profile success",
                   }));
  // Pauses follow only the two unhealthy answers. The old engine was gone at the first check, so
  // that phase did not sleep.
  EXPECT_EQ(sleeper_.sleeps().size(), 2u);
  EXPECT_EQ(server_.request_count(), 6u);
}

}  // namespace
}  // namespace tessora::aria2
