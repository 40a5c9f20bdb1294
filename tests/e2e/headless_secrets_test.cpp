// Service error texts that echo secrets, through tessora-headless and the fake service's STS route: the
// secrets never reach the task's stored error, the replies, the events or the log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/headless_fixture.hpp"
#include "common/node_peer.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

constexpr const char* kSecretsToken = "tok-51d0c2-secret-sign-in";
// Shapes of real storage credentials (the vendors' documented examples, a session-token-like text) and the
// fixed ones the fake service hands out in its `result`.
constexpr const char* kKeyId = "ASIAIOSFODNN7EXAMPLE";
constexpr const char* kLongTermKeyId = "AKIAI44QH8DHBEXAMPLE";
constexpr const char* kAliyunKeyId = "STS.NUgYrLnoC37mZZCNnAbez2Mdw";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kSessionToken =
    "FwoGZXIvYXdzEBYaDHqa0AP1/6rT+n9KSxLAAWq7Zz2Rn1X4y0sYh3mXkmQ0Xb8Nz5Pq2w==";
constexpr const char* kResultSecret = "fakeSecretInResult";
constexpr const char* kResultToken = "fakeTokenInResult";

class HeadlessSecretsTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    make_data_dir("tessora-secrets-");
    std::ofstream(dir_ / "store-oversea.json")
        << R"({"requestToken":{"userId":"u-1","orgId":"o-1","token":")" << kSecretsToken << R"("}})";
    service_ = std::make_unique<NodePeer>(source_path("tests/peers/fake-service/server.js"));
  }
  void TearDown() override {
    stop_host();
    service_.reset();
    remove_data_dir();
  }

  std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<NodePeer> service_;
};

TEST_F(HeadlessSecretsTest, SecretsEchoedInStsErrorsReachNoErrorEventReplyLogOrDatabase) {
  struct Case {
    const char* name;
    std::string reply;  // the scripted STS reply (fake service form)
    const char* kind;   // the task error's type
  };
  const std::string echo = std::string("key ") + kKeyId + " id=" + kLongTermKeyId + " " + kAliyunKeyId +
                           " secret " + kSecret + " token " + kSessionToken + " sign-in " + kSecretsToken;
  const std::string result = std::string(R"("result":{"bucket":"b","stsAccessSecurityToken":")") +
                             kResultToken + R"(","stsEndPoint":"e","stsRegion":"r","stsAccessKeyId":"k",)" +
                             R"("stsAccessKeySecret":")" + kResultSecret + R"(","key":"x"})";
  const std::string with_result = echo + " " + kResultSecret + " " + kResultToken;
  // A refused sign-in ("Auth") does not fail the task: it waits for a new sign-in, and so does the queue,
  // so each of those cases has a host of its own, after the others.
  const std::vector<Case> cases = {
      {"other code", R"({"code":500123,"omitResult":true,"message":")" + echo + "\"}", "Network"},
      {"code as text", R"({"code":"+500124","omitResult":true,"message":")" + echo + "\"}", "Network"},
      {"error with a result", R"({"code":500125,"message":")" + with_result + "\"," + result + "}",
       "Network"},
      {"authentication failed", R"({"code":100003,"omitResult":true,"message":")" + echo + "\"}", "Auth"},
      {"auth with a result", R"({"code":100003,"message":")" + with_result + "\"," + result + "}", "Auth"},
  };

  const auto start_host = [&] {
    host_ = std::make_unique<HeadlessHost>(
        dir_, std::map<std::string, std::string>{{"TESSORA_API_BASE_URL", service_->url()}});
  };
  start_host();
  const std::string file = random_file("a.bin", 1000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->post_control("/__control/sts", R"({"reset":true,"expect":{"userId":"u-1","token":")" +
                                                 std::string(kSecretsToken) + R"("},"replies":[)" +
                                                 c.reply.substr(0, c.reply.size() - 1) +
                                                 R"(,"times":100}]})");
    const std::string id = create(file, std::string("sync/") + c.name + ".bin");
    if (std::string_view(c.kind) == "Auth") {
      const std::string waits = "Task " + id + " waits for a new sign-in";
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (host_->log_text().find(waits) == std::string::npos && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_NE(host_->log_text().find(waits), std::string::npos);
      const std::string task = host_->call("get_task", R"({"taskId":")" + id + "\"}");
      EXPECT_EQ(task.find(R"("status":"Failed")"), std::string::npos) << task;
      EXPECT_TRUE(host_->call("cancel_task", R"({"taskId":")" + id + "\"}").find(R"("ok":true)") !=
                  std::string::npos);
      EXPECT_EQ(host_->finish(), 0);
      start_host();
      continue;
    }
    ASSERT_TRUE(host_->wait_event({"TaskFailed", id}, std::chrono::seconds(60)));
    // The stored task follows the event: wait until it reads Failed.
    std::string task;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      task = host_->call("get_task", R"({"taskId":")" + id + "\"}");
    } while (task.find(R"("status":"Failed")") == std::string::npos &&
             std::chrono::steady_clock::now() < give_up &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
    EXPECT_NE(task.find(std::string(R"("type":")") + c.kind), std::string::npos) << task;
    EXPECT_NE(task.find("***"), std::string::npos) << task;
  }
  EXPECT_EQ(host_->finish(), 0);

  std::string all = host_->log_text();
  for (const auto& line : host_->output_lines()) all += line + "\n";
  for (const char* name : {"tasks.db", "tasks.db-wal", "tasks.db-shm"}) all += file_text(dir_ / name);
  for (const char* secret : {kSecretsToken, kKeyId, kLongTermKeyId, kAliyunKeyId, kSecret, kSessionToken,
                             kResultSecret, kResultToken}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // The texts around the secrets are kept.
  EXPECT_NE(all.find("STS API returned error code 500123: key *** id=*** ***"), std::string::npos);
  EXPECT_NE(all.find("Authentication failed: key ***"), std::string::npos);
}

}  // namespace
}  // namespace tessora::test
