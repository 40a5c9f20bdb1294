// tessora-headless against moto (through the fault proxy) and the fake service, where the task store, the
// sign-in or the credential route lets the core down: a full disk, kills right after a completion is
// announced, credential requests that never answer, and a sign-in the service refuses.
#include <sqlite3.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "common/headless_s3_fixture.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

constexpr const char* kSettleToken = "tok-7d41a0-settle-sign-in";

class HeadlessSettleTest : public HeadlessS3Fixture {
 protected:
  void SetUp() override {
    start_peers("tessora-settle-", kSettleToken);
    host_dir_ = dir_;
  }

  void TearDown() override {
    stop_host();
    if (mounted_) ::umount2(host_dir_.c_str(), MNT_DETACH);
    HeadlessS3Fixture::TearDown();
  }

  void start_host() {
    host_ = std::make_unique<HeadlessHost>(
        host_dir_, std::map<std::string, std::string>{{"TESSORA_API_BASE_URL", service_->url()},
                                                      {"AWS_ENDPOINT_URL_S3", proxy_->url()},
                                                      {"AWS_REGION", std::string(MotoPeer::kRegion)}});
  }

  // Puts the host's data folder on a file system of `size` ("2m"), signed in like the fixture's; false
  // (with the reason) when the system refuses the mount.
  bool mount_small_data_dir(const std::string& size, std::string& why) {
    host_dir_ = dir_ / "small";
    std::filesystem::create_directories(host_dir_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", host_dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    mounted_ = true;
    std::filesystem::copy_file(dir_ / "store-oversea.json", host_dir_ / "store-oversea.json");
    // The host's log is the test's, not the store's: it stays off the small disk.
    std::filesystem::create_symlink(dir_ / "host.log", host_dir_ / "host.log");
    return true;
  }

  void sign_in(const std::string& token) {
    std::ofstream(host_dir_ / "store-oversea.json", std::ios::trunc)
        << R"({"requestToken":{"userId":"u-1","orgId":"o-1","token":")" << token << R"("}})";
  }

  // Creates one task per name (files of `size` bytes outside the data folder, keys "sync/<name>") in one
  // batch; answers the ids of the tasks created, in name order (with `all`, every one must be).
  std::vector<std::string> create_batch(const std::vector<std::string>& names, std::uint64_t size,
                                        bool all = true) {
    std::string files;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string path = random_file(names[i], size, 5000 + i + size);
      files += (i == 0 ? "" : ",") + std::string(R"({"file_path":)") + json::quote(path) +
               R"(,"remote_path":)" + json::quote("sync/" + names[i]) + "}";
    }
    const std::string reply =
        host_->call("create_batch_upload_tasks",
                    R"({"request":{"files":[)" + files + R"(],"oss_config":{"provider":"Aliyun"}}})");
    std::vector<std::string> ids;
    auto parsed = json::parse(reply);
    const json::Value* value = parsed ? parsed->find("value") : nullptr;
    EXPECT_TRUE(value != nullptr) << reply.substr(0, 500);
    if (value == nullptr) return ids;
    for (const auto& id : value->find("successful_tasks")->items()) ids.push_back(id.as_string());
    if (all) {
      EXPECT_EQ(ids.size(), names.size()) << reply.substr(0, 500);
    }
    return ids;
  }

  static std::vector<std::string> names_of(const std::string& prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
  }

  // How many times each task was announced Completed by the host (the run's and the runner's events of one
  // run count once).
  std::set<std::string> announced_completed() const {
    std::set<std::string> ids;
    static const std::regex completed(R"re("type":"TaskCompleted","data":\{"taskId":"([0-9a-f-]{36})")re");
    for (const auto& e : host_->events()) {
      std::smatch m;
      if (std::regex_search(e, m, completed)) ids.insert(m[1].str());
    }
    return ids;
  }

  std::uint64_t count(const char* key) {
    const std::string reply = host_->call("get_task_status_statistics", "{}");
    auto parsed = json::parse(reply);
    const json::Value* stats = parsed ? parsed->find("value") : nullptr;
    const json::Value* v = stats == nullptr ? nullptr : stats->find(key);
    return v == nullptr ? 0 : v->as_number().u;
  }

  // Object PUTs the proxy passed, per object path (parts not counted).
  std::map<std::string, int> object_puts() {
    std::map<std::string, int> puts;
    auto log = json::parse(proxy_->get_control("/__control/log"));
    if (!log) return puts;
    for (const auto& r : log->find("requests")->items()) {
      const json::Value* query = r.find("query");
      if (r.find("method")->as_string() != "PUT" ||
          (query != nullptr && query->find("partNumber") != nullptr))
        continue;
      if (r.find("end") == nullptr || r.find("error") != nullptr) continue;
      ++puts[r.find("path")->as_string()];
    }
    return puts;
  }

  json::Value sts_log() {
    auto parsed = json::parse(service_->get_control("/__control/sts"));
    return parsed ? std::move(*parsed) : json::Value();
  }
  std::uint64_t sts_calls() { return sts_log().find("calls")->as_number().u; }

  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  }

  static bool ok(const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; }

  // One text answer of a query on the host's task store (read beside the running host).
  std::string query_store(const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string path = (host_dir_ / "tasks.db").string();
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
          out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
      } else {
        out = std::string("error: ") + sqlite3_errmsg(db);
      }
    }
    sqlite3_close(db);
    return out;
  }

  std::filesystem::path host_dir_;
  bool mounted_ = false;
};

// The data folder on a 2 MiB file system: 900 tasks are asked for (the disk fills up on the way, so only
// some are created), the rest of the disk is filled, and the uploads go on while the store refuses
// every write. Nothing is announced Completed before it is stored; once space is
// freed every task reads Completed (row and snapshot alike), the store is sound, and a new start uploads
// none of them again.
TEST_F(HeadlessSettleTest, AFullDiskLosesNoStateAndNothingIsUploadedTwice) {
  std::string why;
  if (!mount_small_data_dir("2m", why)) GTEST_SKIP() << "a 2 MiB tmpfs cannot be mounted here: " << why;
  // Room to be freed later, taken before the tasks fill the rest.
  const auto reserve = host_dir_ / "reserve";
  std::ofstream(reserve, std::ios::binary) << std::string(1024 * 1024, 'r');
  // The first uploads wait at the proxy until the disk is full.
  proxy_->post_control("/__control/rules",
                       R"({"rules":[{"method":"PUT","action":"hold","count":1000,"holdMs":300000}]})");
  start_host();
  std::vector<std::string> ids;
  for (int batch = 0; batch < 9; ++batch) {
    for (const auto& id : create_batch(names_of("full-" + std::to_string(batch) + "-", 100), 700, false))
      ids.push_back(id);
  }
  ASSERT_GE(ids.size(), 200u);
  const std::size_t n = ids.size();
  // Fill what is left of the file system.
  const auto filler = host_dir_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  proxy_->post_control("/__control/rules", R"({"rules":[]})");
  ASSERT_TRUE(wait_for([&] { return object_puts().size() == n; }))
      << object_puts().size() << " of " << n << " uploaded while the disk was full";
  const std::uint64_t stored_while_full = count("completed");
  // Nothing reaches the interface that the store has not taken.
  EXPECT_LE(announced_completed().size(), stored_while_full);
  std::cout << "full disk: " << n << " of 900 tasks created; " << stored_while_full
            << " stored Completed while the disk was full, " << announced_completed().size()
            << " announced\n";

  std::filesystem::remove(filler);
  std::filesystem::remove(reserve);
  ASSERT_TRUE(wait_for([&] { return count("completed") == n; }))
      << count("completed") << " of " << n << " read Completed after space was freed";
  ASSERT_TRUE(wait_for([&] { return announced_completed().size() == n; }))
      << announced_completed().size() << " of " << n << " announced";
  EXPECT_EQ(query_store("SELECT count(*) FROM task_status AS s JOIN kv ON kv.key = 'upload:' || s.task_id "
                        "WHERE json_extract(kv.value, '$.task.status') <> s.status"),
            "0");
  EXPECT_EQ(query_store("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(host_->finish(), 0);

  start_host();
  // The start queues what is still waiting: nothing, so nothing is uploaded again.
  EXPECT_EQ(count("completed"), n);
  EXPECT_EQ(count("queued") + count("pending") + count("uploading"), 0u);
  const auto puts = object_puts();
  EXPECT_EQ(puts.size(), n);
  int twice = 0;
  for (const auto& [path, n] : puts) twice += n > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0) << "objects uploaded more than once";
  EXPECT_TRUE(announced_completed().empty());
  EXPECT_EQ(host_->finish(), 0);
}

// The host killed right after it announced a completion, ten times: no task announced Completed by one run
// is run, or announced, again by a later one.
TEST_F(HeadlessSettleTest, ATaskAnnouncedCompletedNeverRunsAgainAfterAKill) {
  proxy_->post_control("/__control/rules", R"({"rules":[{"method":"PUT","action":"delay","delayMs":15}]})");
  start_host();
  const std::vector<std::string> ids = create_batch(names_of("announced-", 200), 900);
  ASSERT_EQ(ids.size(), 200u);
  std::map<std::string, int> runs_announcing;
  const auto take_announcements = [&] {
    for (const std::string& id : announced_completed()) ++runs_announcing[id];
  };
  for (int round = 0; round < 10; ++round) {
    const std::size_t before = announced_completed().size();
    ASSERT_TRUE(wait_for([&] { return announced_completed().size() > before; })) << "round " << round;
    host_->kill_now();
    take_announcements();
    start_host();
  }
  ASSERT_TRUE(wait_for([&] { return count("completed") == 200; })) << count("completed") << " of 200";
  take_announcements();
  std::vector<std::string> twice;
  for (const auto& [id, runs] : runs_announcing) {
    if (runs > 1) twice.push_back(id);
  }
  EXPECT_EQ(twice, std::vector<std::string>{}) << "tasks announced Completed in two runs";
  // A kill between the store and the announcement leaves a task stored Completed and not announced.
  std::cout << "kills after an announcement: " << runs_announcing.size() << " of 200 announced, "
            << twice.size() << " in two runs\n";
  EXPECT_EQ(host_->finish(), 0);
}

// Five uploads whose credential requests never answer take every slot; cancelling them frees the slots at
// once (a new upload completes long before the credential route's 30 s limit), and a clean exit does not
// wait for the route either.
TEST_F(HeadlessSettleTest, CancelledUploadsWaitingForCredentialsFreeTheirSlotsAndTheExitWaitsForNone) {
  const auto hang_five = [&] {
    service_->post_control("/__control/sts", R"({"replies":[{"delayMs":600000,"times":5}]})");
  };
  hang_five();
  start_host();
  std::vector<std::string> stuck = create_batch(names_of("stuck-", 5), 1200);
  ASSERT_EQ(stuck.size(), 5u);
  ASSERT_TRUE(wait_for([&] { return sts_calls() == 5; })) << sts_calls();
  for (const std::string& id : stuck)
    EXPECT_TRUE(ok(host_->call("cancel_task", R"({"taskId":")" + id + R"("})")));
  const auto created = std::chrono::steady_clock::now();
  const std::string fresh = create(random_file("fresh", 1500, 77), "sync/fresh");
  ASSERT_TRUE(host_->wait_event({"\"TaskCompleted\"", fresh}, std::chrono::seconds(20)))
      << "the new upload waited for the cancelled credential requests";
  const double freed = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
  std::cout << "cancelled credential waits: a new upload completed " << freed << " s after its create\n";
  EXPECT_LT(freed, 20.0);

  hang_five();
  ASSERT_EQ(create_batch(names_of("stuck-again-", 5), 1200).size(), 5u);
  ASSERT_TRUE(wait_for([&] { return sts_calls() == 11; })) << sts_calls();
  const auto exit_asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->finish(std::chrono::seconds(25)), 0);
  const double exit_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - exit_asked).count();
  std::cout << "clean exit with five credential requests unanswered: " << exit_seconds << " s\n";
  EXPECT_LT(exit_seconds, 15.0);
}

// The stored sign-in is one the service refuses: 1,000 waiting tasks are not run through it one after the
// other and failed; the queue holds (none Failed, none Uploading) until the sign-in changes, then all
// complete without a command.
TEST_F(HeadlessSettleTest, ARefusedSignInHoldsTheQueueUntilANewSignIn) {
  sign_in("tok-expired");
  start_host();
  std::vector<std::string> ids;
  for (int batch = 0; batch < 4; ++batch) {
    for (const auto& id : create_batch(names_of("held-" + std::to_string(batch) + "-", 250), 600))
      ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 1000u);
  // Every slot's run asked once and was refused; then the queue waits.
  ASSERT_TRUE(wait_for([&] {
    return sts_calls() >= 1 && count("uploading") == 0 && count("queued") + count("pending") == 1000;
  })) << "failed "
      << count("failed") << ", uploading " << count("uploading");
  const std::uint64_t refused_calls = sts_calls();
  EXPECT_EQ(count("failed"), 0u);
  EXPECT_TRUE(object_puts().empty());
  std::cout << "refused sign-in: " << refused_calls << " credential requests, 0 of 1000 failed\n";

  sign_in(kSettleToken);
  ASSERT_TRUE(wait_for([&] { return count("completed") == 1000; }))
      << count("completed") << " of 1000 completed, " << count("failed") << " failed";
  EXPECT_EQ(count("failed"), 0u);
  EXPECT_EQ(host_->finish(), 0);
}

}  // namespace
}  // namespace tessora::test
