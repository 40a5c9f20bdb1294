// A queue cut by a crash or a quit goes on at the next start of tessora-headless: moto_server with signature
// checks as the store, reached through the fault proxy; the fake service's STS route hands out moto's
// temporary credentials.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <set>

#include "common/headless_s3_fixture.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

constexpr const char* kRestartToken = "tok-51c2e8-restart-sign-in";

class HeadlessRestartTest : public HeadlessS3Fixture {
 protected:
  void SetUp() override { start_peers("tessora-restart-", kRestartToken); }

  std::string stored(const std::string& key) {
    const auto temporary = moto_->assume_role();
    const auto reply = moto_->signed_request(
        "s3", "GET", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
        {temporary.access_key_id, temporary.secret_access_key, temporary.session_token});
    EXPECT_EQ(reply.status, 200) << key;
    return reply.body;
  }

  // Creates one task per name (files of `size` bytes, keys "sync/<name>") in one batch; answers the ids in
  // name order.
  std::vector<std::string> create_batch(const std::vector<std::string>& names, std::uint64_t size) {
    std::string files;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string path = random_file(names[i], size, 1000 + i + size);
      files += (i == 0 ? "" : ",") + std::string(R"({"file_path":)") + json::quote(path) +
               R"(,"remote_path":)" + json::quote("sync/" + names[i]) + "}";
    }
    const std::string reply =
        host_->call("create_batch_upload_tasks",
                    R"({"request":{"files":[)" + files + R"(],"oss_config":{"provider":"Aliyun"}}})");
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed) << reply;
    std::vector<std::string> ids;
    if (!parsed) return ids;
    const json::Value* value = parsed->find("value");
    EXPECT_TRUE(value != nullptr) << reply;
    if (value == nullptr) return ids;
    for (const auto& id : value->find("successful_tasks")->items()) ids.push_back(id.as_string());
    EXPECT_EQ(ids.size(), names.size()) << reply;
    return ids;
  }

  // Requests of the proxy log with `method` and no query that have not been answered yet.
  std::size_t puts_in_flight() {
    auto log = json::parse(proxy_->get_control("/__control/log"));
    std::size_t n = 0;
    if (!log) return n;
    for (const auto& r : log->find("requests")->items()) {
      if (r.find("method")->as_string() == "PUT" && r.find("end") == nullptr) ++n;
    }
    return n;
  }

  // The ids of the host's TaskCompleted events so far (the run's and the runner's count once).
  std::set<std::string> completed_ids() {
    std::set<std::string> ids;
    static const std::regex completed(R"re("type":"TaskCompleted","data":\{"taskId":"([0-9a-f-]{36})")re");
    for (const auto& e : host_->events()) {
      std::smatch m;
      if (std::regex_search(e, m, completed)) ids.insert(m[1].str());
    }
    return ids;
  }

  // The reply of get_task_status_statistics.
  json::Value statistics() {
    const std::string reply = host_->call("get_task_status_statistics", "{}");
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed && parsed->find("value") != nullptr) << reply;
    if (!parsed) return json::Value();
    return std::move(*parsed);
  }

  static std::uint64_t count_of(const json::Value& reply, const char* key) {
    const json::Value* stats = reply.find("value");
    const json::Value* v = stats == nullptr ? nullptr : stats->find(key);
    return v == nullptr ? 0 : v->as_number().u;
  }

  std::vector<std::string> ids_with_status(const std::string& status) {
    const std::string reply = host_->call("get_task_ids_by_status_fast", R"({"status":")" + status + R"("})");
    auto parsed = json::parse(reply);
    std::vector<std::string> ids;
    if (!parsed || parsed->find("value") == nullptr) return ids;
    for (const auto& id : parsed->find("value")->items()) ids.push_back(id.as_string());
    return ids;
  }

  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  bool ok(const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; }
};

// Five uploads hold every transfer slot (the proxy keeps their PUTs waiting), 40 more are queued behind
// them; the host is killed, or quits through the end of its input. At the next start all 45 go up without
// any command, the five that were under way included.
TEST_F(HeadlessRestartTest, QueuedUploadsGoUpAfterAKillAndAfterAQuitWithoutAnyCommand) {
  for (const std::string how : {"kill", "quit"}) {
    proxy_->post_control("/__control/rules",
                         R"({"rules":[{"method":"PUT","action":"hold","count":1000,"holdMs":300000}]})");
    start_host();
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) names.push_back(how + "-running-" + std::to_string(i));
    const std::vector<std::string> running = create_batch(names, 3000);
    ASSERT_TRUE(wait_for([&] { return puts_in_flight() == 5; })) << how;
    std::vector<std::string> queued_names;
    for (int i = 0; i < 40; ++i) queued_names.push_back(how + "-queued-" + std::to_string(i));
    std::vector<std::string> ids = create_batch(queued_names, 2000);
    ASSERT_EQ(ids.size(), 40u) << how;
    ids.insert(ids.end(), running.begin(), running.end());
    names.insert(names.end(), queued_names.begin(), queued_names.end());
    if (how == "kill") {
      host_->kill_now();
    } else {
      ASSERT_EQ(host_->finish(), 0);
    }
    proxy_->post_control("/__control/rules", R"({"rules":[]})");

    start_host();
    ASSERT_TRUE(wait_for([&] {
      const auto done = completed_ids();
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return done.contains(id); });
    })) << how
        << ": " << completed_ids().size() << " of 45 completed";
    for (const std::string& name : names) EXPECT_EQ(stored("sync/" + name), contents_[name]) << name;
    EXPECT_EQ(count_of(statistics(), "completed"), how == "kill" ? 45u : 90u);
    EXPECT_EQ(host_->finish(), 0);
  }
}

// The host killed at random moments while small and multipart uploads run, and started again each time:
// after the last start every task ends Completed without a command, those under way at a kill included,
// and every file is in the store whole.
TEST_F(HeadlessRestartTest, KilledAtRandomMomentsNoTaskIsLeftWaiting) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":150},)"
      R"({"method":"PUT","action":"delay","delayMs":20}]})");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  start_host();
  std::vector<std::string> small_names;
  for (int i = 0; i < 80; ++i) small_names.push_back("small-" + std::to_string(i));
  const std::vector<std::string> large_names = {"large-0", "large-1"};
  std::vector<std::string> ids = create_batch(small_names, 1500);
  for (const auto& id : create_batch(large_names, 20 * kMiB)) ids.push_back(id);
  ASSERT_EQ(ids.size(), 82u);
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 700)(random)));
    host_->kill_now();
    start_host();
  }
  ASSERT_TRUE(wait_for([&] {
    const json::Value stats = statistics();
    return count_of(stats, "pending") + count_of(stats, "queued") + count_of(stats, "uploading") == 0;
  })) << host_->call("get_task_status_statistics", "{}");
  EXPECT_EQ(ids_with_status("Failed"), std::vector<std::string>{});
  EXPECT_EQ(count_of(statistics(), "completed"), 82u) << host_->call("get_task_status_statistics", "{}");
  std::cout << "restart probe: seed " << seed << ", 82 of 82 completed without a command\n";
  for (const auto& names : {small_names, large_names}) {
    for (const std::string& name : names) EXPECT_EQ(stored("sync/" + name), contents_[name]) << name;
  }
  EXPECT_EQ(host_->finish(), 0);
}

}  // namespace
}  // namespace tessora::test
