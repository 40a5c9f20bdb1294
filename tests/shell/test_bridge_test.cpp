// The test bridge in process: the token gate, the preflight, the router's answers for unknown names.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>

#include "shell/bridge/test_bridge.hpp"
#include "support/http.hpp"

namespace tessora::shell::bridge {
namespace {

struct NoApp final : support::AppHandle {
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return "/nonexistent"; }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }
};

TEST(TestBridge, TokenGatePreflightAndRouting) {
  asio::thread_pool workers(2), blocking(2);
  commands::Services services;
  services.app = std::make_shared<NoApp>();
  services.workers = workers.get_executor();
  services.blocking = blocking.get_executor();
  auto dispatcher = std::make_shared<const commands::Dispatcher>(std::move(services));
  auto runs = std::make_shared<std::atomic<int>>(0);
  OperationTable table;
  table["shell.test.count"] = [runs](const Request&) {
    ++*runs;
    return success_json("true");
  };
  auto hub = std::make_shared<EventHub>();
  TestBridge bridge(std::make_shared<const Router>(dispatcher, std::move(table)), hub, "t0ken");
  auto port = bridge.start(0);
  ASSERT_TRUE(port) << port.error();

  support::http::Client client{support::http::ClientOptions{}};
  auto send = [&](std::string method, std::string name, std::vector<support::http::Header> headers) {
    support::http::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(*port) + "/ipc/" + name;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    auto reply = client.send(r);
    EXPECT_TRUE(reply);
    return reply ? *reply : support::http::Response{};
  };
  struct Case {
    std::string method, name;
    std::vector<support::http::Header> headers;
    int status;
    std::string body;
    int runs_after;
  };
  const std::string origin = "http://127.0.0.1:4173";
  const std::vector<Case> cases = {
      {"POST", "shell.test.count", {}, 403, "forbidden", 0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ke"}}, 403, "forbidden", 0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0kenX"}}, 403, "forbidden", 0},
      {"OPTIONS",
       "shell.test.count",
       {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}},
       204,
       "",
       0},
      {"POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ken"}}, 200, "true", 1},
      {"POST",
       "shell.test.nope",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command shell.test.nope not found\"",
       1},
      {"POST",
       "get_subdirs",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command get_subdirs not found\"",
       1},
      {"POST",
       "get%5Fsubdirs",
       {{"x-tessora-bridge-token", "t0ken"}},
       400,
       "\"Command get_subdirs not found\"",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    const auto reply = send(c.method, c.name, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text(), c.body);
    EXPECT_EQ(runs->load(), c.runs_after);
  }
  // A page of a loopback origin may read the answer; another origin gets no CORS header.
  auto allowed = send("POST", "shell.test.count", {{"x-tessora-bridge-token", "t0ken"}, {"Origin", origin}});
  EXPECT_EQ(allowed.headers.get("access-control-allow-origin").value_or(std::string_view()), origin);
  auto foreign = send("POST", "shell.test.count",
                      {{"x-tessora-bridge-token", "t0ken"}, {"Origin", "http://evil.example"}});
  EXPECT_FALSE(foreign.headers.get("access-control-allow-origin").has_value());
  bridge.stop();
  workers.join();
  blocking.join();
}

TEST(TestBridge, TokenAndOriginChecks) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  for (std::string_view wrong : {"", "ab", "abd", "abcd", "ABC"})
    EXPECT_FALSE(token_matches(wrong, "abc")) << wrong;
  EXPECT_FALSE(token_matches("", ""));
  for (std::string_view ok :
       {"http://127.0.0.1", "http://127.0.0.1:5173", "http://localhost:80", "http://[::1]:9"}) {
    EXPECT_TRUE(is_loopback_origin(ok)) << ok;
  }
  for (std::string_view no : {"http://127.0.0.1.evil.example", "https://localhost",
                              "http://localhost:", "null", "http://localhost:12a", "http://evil.example"}) {
    EXPECT_FALSE(is_loopback_origin(no)) << no;
  }
}

}  // namespace
}  // namespace tessora::shell::bridge
