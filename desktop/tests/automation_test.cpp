// WebKitWebDriver driving the program (test-hook builds): a W3C session whose browser is tessora-sync
// "--automation" gets the program's own window, shows the sign-in page and runs page code in it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/free_port.hpp"
#include "common/temp_dir.hpp"
#include "spawned_process.hpp"
#include "support/build_config.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tessora::desktop {
namespace {

#if TESSORA_TEST_HOOKS_BUILD

// Runs a WebKitWebDriver process for as long as the object lives and talks to it over HTTP on the
// loopback address. The constructor returns without waiting for the driver to listen, so ready()
// comes before any other request.
class Driver {
 public:
  Driver(const std::filesystem::path& home, std::uint16_t port)
      : port_(port),
        process_("/usr/bin/WebKitWebDriver", {"--port=" + std::to_string(port)},
                 {"HOME=" + home.string(), "LANG=en_US.UTF-8",
                  "TESSORA_ARIA2_PORT=" + std::to_string(tessora::test::free_port())},
                 home / "driver.out", home / "driver.err") {}
  ~Driver() { (void)process_.stop(SIGTERM); }

  struct Answer {
    long status = 0;
    std::string body;
  };
  // A request that gets no reply at all gives status 0 and an empty body. No HTTP answer has that
  // status, so ready() and the status checks need no separate error path.
  Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = support::http::bytes_of(body);
    }
    request.timeout = std::chrono::seconds(60);
    auto reply = client.send(request);
    if (!reply) return {};
    return {reply->status, reply->text()};
  }

  // Waits until the driver answers its status.
  bool ready() {
    // Until the driver listens, tries come back with status 0. The pauses alone add up to 30 s
    // (300 times 100 ms) before this gives up.
    for (int i = 0; i < 300; ++i) {
      if (send("GET", "/status").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::uint16_t port_;
  test::SpawnedProcess process_;
};

// WebDriver wraps each result in a "value" member; this returns that member, or its member `key`,
// as JSON text. Strings therefore keep their quotes: {"value":"Tessora"} gives "Tessora" with the
// quotes included. A body that does not parse, or lacks the member, gives an empty string.
std::string value_text(const std::string& body, std::string_view key = "") {
  auto parsed = json::parse(body);
  if (!parsed) return "";
  const json::Value* value = parsed->find("value");
  if (value != nullptr && !key.empty()) value = value->find(key);
  return value != nullptr ? value->dump() : "";
}

TEST(AutomationTest, WebDriverDrivesTheProgramsOwnWindow) {
  tessora::test::TempDir home{"tessora-automation-home-"};
  // The driver's output files lie in home, so home is declared first and is removed only after the
  // driver has been stopped.
  Driver driver(home.path(), tessora::test::free_port());
  ASSERT_TRUE(driver.ready());
  // The program's path goes into the JSON unescaped, so it must hold no quote or backslash.
  const std::string capabilities =
      std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":)") + R"({"binary":")" +
      TESSORA_PROGRAM_PATH + R"(","args":["--automation"]}}}})";
  const auto session = driver.send("POST", "/session", capabilities);
  ASSERT_EQ(session.status, 200) << session.body;
  auto parsed = json::parse(session.body);
  ASSERT_TRUE(parsed);
  // Points into parsed, which has to stay alive while id is used.
  const json::Value* id =
      parsed->find("value") != nullptr ? parsed->find("value")->find("sessionId") : nullptr;
  ASSERT_TRUE(id != nullptr && id->kind() == json::Kind::String) << session.body;
  const std::string base = "/session/" + id->as_string();
  EXPECT_NE(session.body.find(R"("browserName":"Tessora")"), std::string::npos) << session.body;

  // Read before any navigation, so this address is the one the program's window opened by itself.
  EXPECT_EQ(value_text(driver.send("GET", base + "/url").body), "\"tessora://localhost/\"");
  ASSERT_EQ(driver.send("POST", base + "/url", R"({"url":"tessora://localhost/login"})").status, 200);
  EXPECT_EQ(value_text(driver.send("GET", base + "/title").body), "\"Tessora\"");
  // An asynchronous script receives its completion callback after the listed arguments; args is
  // empty, so that is arguments[0]. The unknown command's 400 proves that page code reached the
  // program's bridge. The reply text is itself a JSON string, hence the second level of quotes in
  // the expected value.
  const auto probe = driver.send(
      "POST", base + "/execute/async",
      R"({"script":"const done = arguments[0]; fetch('ipc://localhost/get_subdirs', {method: 'POST', body: '{}'}).then(async (r) => done([r.status, await r.text()]));","args":[]})");
  EXPECT_EQ(value_text(probe.body), R"([400,"\"Command get_subdirs not found\""])") << probe.body;
  (void)driver.send("DELETE", base);  // the driver may already have ended the program
}

#endif

}  // namespace
}  // namespace tessora::desktop
