// tessora-headless against moto (through the fault proxy) and the fake service, where the task store, the
// sign-in or the credential route lets the core down: a full disk, kills aimed right after an announcement,
// a PUT or an initiation, credential requests that never answer, and a sign-in the service refuses.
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
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const std::string& name : names) files.emplace_back(name, size);
    return create_files(files, all);
  }

  // The same for files of their own sizes (name, size).
  std::vector<std::string> create_files(const std::vector<std::pair<std::string, std::uint64_t>>& names,
                                        bool all = true) {
    std::string files;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& [name, size] = names[i];
      const std::string path = random_file(name, size, 5000 + i + size);
      files += (i == 0 ? "" : ",") + std::string(R"({"file_path":)") + json::quote(path) +
               R"(,"remote_path":)" + json::quote("sync/" + name) + "}";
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

  // Waits (at most `limit`) until the proxy has seen a request that matches `filter` (the "method" and
  // "query" members of a JSON object, without braces) reach `when`: "stored" (the store answered) or
  // "answered" (its answer was passed on to the host). The proxy says so within a millisecond.
  bool proxy_reached(const std::string& filter, const char* when,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string body = "{" + filter + R"(,"when":")" + when + R"(","count":1,"timeoutMs":5000})";
    do {
      if (proxy_->post_control("/__control/await", body).find(R"("reached":true)") != std::string::npos)
        return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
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

// The host killed at chosen moments, ten times at each, over one queue of single-request and multipart
// uploads: right after it announced a completion; right after the store's answer to a PUT reached it (a
// single PUT and a part, in turn); right after the store answered an initiation (the answer passed on, or
// held so that the host never learns the upload id, in turn). No task is announced Completed in two runs
// or fails, each ends Completed with its object byte for byte, and no multipart upload is left open.
TEST_F(HeadlessSettleTest, KillsAtChosenMomentsAnnounceNoTaskTwiceAndLeaveNoUploadOpen) {
  struct Aim {
    std::string name;
    std::string rule;  // the proxy's rule for the run that is killed, if any
    std::function<bool()> reached;
    bool leaves_open = false;  // the kill leaves an upload open for a later run to abort
  };
  const auto at_proxy = [this](std::string filter, const char* when) {
    return [this, filter, when] { return proxy_reached(filter, when); };
  };
  const std::string initiation = R"("method":"POST","query":{"uploads":true})";
  // Per moment, the aims of its even and its odd rounds.
  const std::vector<std::vector<Aim>> moments = {
      {{"an announcement", "",
        [this] { return host_->wait_event({"\"TaskCompleted\""}, std::chrono::seconds(60)); }}},
      {{"a single PUT answered", "", at_proxy(R"("method":"PUT","query":{"partNumber":false})", "answered")},
       {"a part answered", "", at_proxy(R"("method":"PUT","query":{"partNumber":true})", "answered")}},
      {{"an initiation answered", "", at_proxy(initiation, "answered"), true},
       {"an initiation whose answer is held",
        "{" + initiation + R"(,"times":1,"action":"delay","reply":true,"delayMs":60000})",
        at_proxy(initiation, "stored"), true}},
  };
  constexpr int kRounds = 10;
  // 20 multipart uploads (two parts), one among every 6 tasks, so that a run soon starts or continues one;
  // the others single PUTs.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 120; ++i) {
    const bool multipart = i % 6 == 2;
    files.emplace_back((multipart ? "two-parts-" : "one-put-") + std::to_string(i),
                       multipart ? 8 * 1'048'576 + 65'536 : 900 + 7 * static_cast<std::uint64_t>(i));
  }
  const auto began = std::chrono::steady_clock::now();
  start_host();
  const std::vector<std::string> ids = create_files(files);
  ASSERT_EQ(ids.size(), files.size());

  // Per task, the runs that announced it Completed; per run, the aim of the kill that ended it.
  std::map<std::string, std::vector<std::size_t>> announcing_runs;
  std::vector<std::string> run_aims;
  std::map<std::string, std::size_t> open_after;  // per aim: uploads open right after its kills
  std::string failures;  // the TaskFailed events of every run, each after the aim of the kill that ended it
  const auto take_run = [&](const std::string& aim) {
    for (const std::string& id : announced_completed()) announcing_runs[id].push_back(run_aims.size());
    for (const auto& e : host_->events()) {
      if (e.find("\"TaskFailed\"") != std::string::npos) failures += "(run ended by " + aim + ") " + e + "\n";
    }
    run_aims.push_back(aim);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& aims : moments) {
      const Aim& aim = aims[static_cast<std::size_t>(round) % aims.size()];
      if (!run_aims.empty()) {
        proxy_->post_control("/__control/reset", "{}");
        if (!aim.rule.empty()) proxy_->post_control("/__control/rules", R"({"rules":[)" + aim.rule + "]}");
        start_host();
      }
      ASSERT_TRUE(aim.reached()) << aim.name << ", round " << round << ": " << count("completed") << " of "
                                 << ids.size() << " completed";
      host_->kill_now();
      take_run(aim.name);
      const std::size_t open = moto_->open_uploads().size();
      if (aim.leaves_open) {
        EXPECT_GE(open, 1u) << aim.name << ", round " << round;
      }
      open_after[aim.name] += open;
    }
  }
  proxy_->post_control("/__control/reset", "{}");
  start_host();
  ASSERT_TRUE(wait_for([&] { return count("completed") == ids.size(); }))
      << count("completed") << " of " << ids.size() << " completed, " << count("failed")
      << " failed; stored errors: "
      << query_store(
             "SELECT group_concat(s.task_id || ' ' || json_extract(kv.value, '$.task.error'), ' | ') "
             "FROM task_status AS s JOIN kv ON kv.key = 'upload:' || s.task_id WHERE s.status = 'Failed'")
      << "\n"
      << failures;
  const bool none_open = wait_for([&] { return moto_->open_uploads().empty(); }, std::chrono::seconds(30));
  EXPECT_EQ(host_->finish(), 0);
  take_run("none (the last run)");

  std::map<std::string, std::size_t> twice;  // per aim of the kill that ended the first announcing run
  std::size_t never_announced = 0;
  for (const std::string& id : ids) {
    const auto it = announcing_runs.find(id);
    if (it == announcing_runs.end()) {
      ++never_announced;  // stored Completed by a run killed before it announced it
    } else if (it->second.size() > 1) {
      ++twice[run_aims[it->second.front()]];
      ADD_FAILURE() << "task " << id << " announced Completed by " << it->second.size() << " runs";
    }
  }
  EXPECT_EQ(failures, "") << "tasks announced Failed";
  EXPECT_TRUE(none_open) << moto_->open_uploads().size() << " multipart uploads left open";
  for (const auto& [name, size] : files) {
    const auto reply =
        moto_->signed_request("s3", "GET", "/" + moto_->bucket() + "/sync/" + name, "", moto_->user_key());
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_TRUE(reply.body == contents_[name]) << name << ": " << reply.body.size() << " of " << size;
  }
  for (const auto& aims : moments) {
    for (const Aim& aim : aims) {
      std::cout << "kills after " << aim.name << " (" << kRounds / aims.size()
                << "): " << open_after[aim.name] << " uploads open right after them, " << twice[aim.name]
                << " tasks announced in two runs\n";
    }
  }
  std::cout << "at the end: " << moto_->open_uploads().size() << " uploads open, " << never_announced
            << " of " << ids.size()
            << " tasks stored Completed but never announced (a kill between the two), "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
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
