// An upload is whole or it fails, and no multipart upload stays open at the store: files changed under a
// running upload, tasks deleted or resumed in every state, kills right after an initiation, and completions
// the store answers late or never. moto with signature checks behind the fault proxy, through
// tessora-headless.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "common/headless_s3_fixture.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

constexpr const char* kWholeUploadToken = "tok-46a-whole-upload";

class HeadlessWholeUploadTest : public HeadlessS3Fixture {
 protected:
  void SetUp() override { start_peers("tessora-whole-", kWholeUploadToken); }

  // The last of three parts is held at the proxy until the rules change (no_faults), so that what a test
  // does after the first part is done (a change of the file, a pause, a kill) lands while the upload is
  // still open.
  void hold_last_part() {
    proxy_->post_control(
        "/__control/rules",
        R"({"rules":[{"method":"PUT","query":{"partNumber":"3"},"action":"hold","count":2,"holdMs":300000},)"
        R"({"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":300}]})");
  }
  void no_faults() { proxy_->post_control("/__control/rules", R"({"rules":[]})"); }

  std::string stored(const std::string& key) {
    const auto temporary = moto_->assume_role();
    const auto reply = moto_->signed_request(
        "s3", "GET", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
        {temporary.access_key_id, temporary.secret_access_key, temporary.session_token});
    EXPECT_EQ(reply.status, 200) << key;
    return reply.body;
  }

  std::size_t count_requests(const std::string& method, const std::string& key) {
    auto log = json::parse(proxy_->get_control("/__control/log"));
    EXPECT_TRUE(log);
    std::size_t n = 0;
    for (const auto& r : log->find("requests")->items()) {
      if (r.find("method")->as_string() == method && r.find("query")->find(key) != nullptr) ++n;
    }
    return n;
  }

  std::size_t count_method(const std::string& method) {
    auto log = json::parse(proxy_->get_control("/__control/log"));
    std::size_t n = 0;
    for (const auto& r : log->find("requests")->items()) n += r.find("method")->as_string() == method ? 1 : 0;
    return n;
  }

  // Whether the proxy has forwarded a request with `method` and query `key` and has the store's answer.
  bool store_answered(const std::string& method, const std::string& key) {
    auto log = json::parse(proxy_->get_control("/__control/log"));
    for (const auto& r : log->find("requests")->items()) {
      if (r.find("method")->as_string() == method && r.find("query")->find(key) != nullptr &&
          r.find("status") != nullptr)
        return true;
    }
    return false;
  }

  std::size_t count_events(const std::string& id, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : host_->events())
      n += (e.find(kind) != std::string::npos && e.find(id) != std::string::npos) ? 1 : 0;
    return n;
  }

  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  bool no_upload_open() {
    return wait_for([&] { return moto_->open_uploads().empty(); }, std::chrono::seconds(60));
  }

  // The stored checkpoint of task `id` as text (empty without a row).
  std::string checkpoint_text(const std::string& id) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2((dir_ / "tasks.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
        const std::string key = "checkpoint:" + id;
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
  }

  bool ok(const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; }
  std::string task_args(const std::string& id) { return R"({"taskId":")" + id + R"("})"; }

  // Bytes of `size` from `seed`, as random_file writes them.
  static std::string random_bytes(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 engine(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto v = engine();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  }

  // Replaces the file `name` by one of the same size written beside it and renamed over it.
  void replace_by_rename(const std::string& name, std::uint64_t seed) {
    const auto path = dir_ / name;
    const std::string bytes = random_bytes(std::filesystem::file_size(path), seed);
    std::ofstream(dir_ / (name + ".new"), std::ios::binary) << bytes;
    std::filesystem::rename(dir_ / (name + ".new"), path);
    contents_[name] = bytes;
  }
};

// The File error of a changed file, as the events show it.
constexpr const char* kChanged = "File error: File changed during the upload: ";

TEST_F(HeadlessWholeUploadTest, AFileChangedWhileItUploadsFailsAtOnceAndRetryUploadsTheNewFile) {
  struct Case {
    std::string name;
    std::string how;  // what the error says
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"renamed", "(replaced)", [&](const std::filesystem::path&) { replace_by_rename("renamed", 101); }},
      {"inplace", "(modified)",
       [&](const std::filesystem::path& path) {
         // The same size, new bytes in the middle: a writer that saves in place.
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(12 * kMiB));
         const std::string patch = random_bytes(kMiB, 102);
         f.write(patch.data(), static_cast<std::streamsize>(patch.size()));
         f.close();
         contents_["inplace"].replace(12 * kMiB, kMiB, patch);
       }},
      {"truncated", "(size 25165824 -> 10485760 bytes)",
       [&](const std::filesystem::path& path) {
         std::filesystem::resize_file(path, 10 * kMiB);
         contents_["truncated"].resize(10 * kMiB);
       }},
      {"grown", "(size 25165824 -> 26214400 bytes)",
       [&](const std::filesystem::path& path) {
         const std::string more = random_bytes(kMiB, 104);
         std::ofstream(path, std::ios::binary | std::ios::app) << more;
         contents_["grown"] += more;
       }},
  };
  start_host();
  for (const Case& c : cases) {
    hold_last_part();
    const std::string path = random_file(c.name, 24 * kMiB, 100);
    const std::string key = "sync/" + c.name + ".bin";
    const std::string id = create(path, key);
    ASSERT_TRUE(wait_for([&] { return count_events(id, "ChunkUploadCompleted") >= 1; })) << c.name;
    ASSERT_EQ(moto_->open_uploads(), std::vector<std::string>{key}) << c.name;
    c.change(path);
    ASSERT_LT(count_events(id, "ChunkUploadCompleted"), 3u) << c.name << ": the last part was not held";
    no_faults();  // the last part goes on
    ASSERT_TRUE(
        host_->wait_event({"TaskFailed", id, kChanged + path + " " + c.how}, std::chrono::seconds(90)))
        << c.name;
    // At once: no part was tried again with back-off, and the upload is aborted.
    EXPECT_EQ(host_->log_text().find("upload attempt 1 failed"), std::string::npos) << c.name;
    EXPECT_EQ(count_events(id, "TaskCompleted"), 0u) << c.name;
    EXPECT_TRUE(no_upload_open()) << c.name;

    EXPECT_TRUE(ok(host_->call("retry_task", task_args(id)))) << c.name;
    ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120))) << c.name;
    EXPECT_EQ(stored(key), contents_[c.name]) << c.name;
    EXPECT_TRUE(no_upload_open()) << c.name;
  }
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessWholeUploadTest, AFileReplacedWhileTheHostWasDownFailsWhenItGoesOnAndRetryUploadsIt) {
  hold_last_part();
  start_host();
  const std::string path = random_file("down", 24 * kMiB, 200);
  const std::string id = create(path, "sync/down.bin");
  ASSERT_TRUE(wait_for([&] { return count_events(id, "ChunkUploadCompleted") >= 1; }));
  // The checkpoint knows the file the upload was started from.
  ASSERT_TRUE(wait_for([&] {
    const std::string text = checkpoint_text(id);
    return text.find("\"file_identity\"") != std::string::npos && text.find("\"etag\"") != std::string::npos;
  })) << checkpoint_text(id);
  host_->kill_now();
  replace_by_rename("down", 201);
  no_faults();

  start_host();
  // Whether the start queued the cut upload again or left it for a retry, it goes on and meets the change.
  if (!host_->wait_event({"TaskFailed", id, kChanged}, std::chrono::seconds(5))) {
    EXPECT_TRUE(ok(host_->call("retry_task", task_args(id))));
  }
  ASSERT_TRUE(
      host_->wait_event({"TaskFailed", id, kChanged + path + " (replaced)"}, std::chrono::seconds(90)));
  EXPECT_EQ(count_events(id, "TaskCompleted"), 0u);
  EXPECT_TRUE(no_upload_open());
  EXPECT_TRUE(ok(host_->call("retry_task", task_args(id))));
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(stored("sync/down.bin"), contents_["down"]);
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessWholeUploadTest, DeleteOrClearOfATaskTheSchedulerNoLongerHoldsAbortsItsUpload) {
  struct Case {
    std::string name;
    std::string command;
    std::string args;  // "ID" stands for the task's id
  };
  const Case cases[] = {
      {"deleted", "delete_upload_task", R"({"taskIds":["ID"]})"},
      {"cleared", "clear_all_upload_task", "{}"},
  };
  for (const Case& c : cases) {
    hold_last_part();
    start_host();
    const std::string key = "sync/" + c.name + ".bin";
    const std::string id = create(random_file(c.name, 24 * kMiB, 300), key);
    ASSERT_TRUE(wait_for([&] { return count_events(id, "ChunkUploadCompleted") >= 1; })) << c.name;
    EXPECT_TRUE(ok(host_->call("pause_task", task_args(id)))) << c.name;
    ASSERT_TRUE(host_->wait_event({"TaskPaused", id})) << c.name;
    EXPECT_EQ(host_->finish(), 0) << c.name;  // a clean quit keeps the paused upload for a resume
    EXPECT_EQ(moto_->open_uploads(), std::vector<std::string>{key}) << c.name;

    start_host();
    std::string args = c.args;
    if (auto at = args.find("ID"); at != std::string::npos) args.replace(at, 2, id);
    EXPECT_TRUE(ok(host_->call(c.command, args))) << c.name;
    EXPECT_TRUE(no_upload_open()) << c.name;
    EXPECT_EQ(host_->finish(), 0) << c.name;
  }
}

TEST_F(HeadlessWholeUploadTest, ACheckpointDroppedAsInvalidHasItsUploadAborted) {
  hold_last_part();
  start_host();
  const std::string path = random_file("dropped", 24 * kMiB, 400);
  const std::string id = create(path, "sync/dropped.bin");
  ASSERT_TRUE(wait_for([&] { return count_events(id, "ChunkUploadCompleted") >= 1; }));
  EXPECT_TRUE(ok(host_->call("pause_task", task_args(id))));
  ASSERT_TRUE(host_->wait_event({"TaskPaused", id}));
  EXPECT_EQ(moto_->open_uploads(), std::vector<std::string>{"sync/dropped.bin"});
  // Another size: the checkpoint no longer fits the file.
  std::filesystem::resize_file(path, 20 * kMiB);
  contents_["dropped"].resize(20 * kMiB);
  EXPECT_TRUE(ok(host_->call("resume_task", task_args(id))));
  ASSERT_TRUE(host_->wait_event({"TaskFailed", id, "File error: "}));
  EXPECT_TRUE(no_upload_open());
  no_faults();
  EXPECT_TRUE(ok(host_->call("retry_task", task_args(id))));
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(stored("sync/dropped.bin"), contents_["dropped"]);
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessWholeUploadTest, AKillRightAfterTheStoreStartedTheUploadLeavesNoUploadOpen) {
  // The store starts the upload, its answer is held back: the host is killed before it knows the id.
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"POST","query":{"uploads":true},"times":1,"action":"delay","reply":true,"delayMs":60000}]})");
  start_host();
  const std::string id = create(random_file("init", 24 * kMiB, 500), "sync/init.bin");
  ASSERT_TRUE(wait_for([&] { return store_answered("POST", "uploads"); }));
  host_->kill_now();
  EXPECT_EQ(moto_->open_uploads(), std::vector<std::string>{"sync/init.bin"});

  start_host();
  if (!host_->wait_event({"TaskStatusChanged", id, "Uploading"}, std::chrono::seconds(5))) {
    EXPECT_TRUE(ok(host_->call("retry_task", task_args(id))));
  }
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(stored("sync/init.bin"), contents_["init"]);
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessWholeUploadTest, ACompletionAnswerThatIsLostIsSettledByAskingTheStore) {
  // The store completes the upload; its answer never reaches the host.
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"POST","query":{"uploadId":true},"times":1,"action":"drop"}]})");
  start_host();
  const std::string id = create(random_file("lost", 24 * kMiB, 600), "sync/lost.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(count_requests("POST", "uploadId"), 1u);
  EXPECT_GE(count_method("HEAD"), 1u);  // the store was asked before anything was sent again
  EXPECT_NE(host_->log_text().find("but the store holds the object with its size and ETag"),
            std::string::npos);
  EXPECT_EQ(stored("sync/lost.bin"), contents_["lost"]);
  EXPECT_EQ(count_events(id, "TaskFailed"), 0u);
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(host_->finish(), 0);
}

// Slow: the store's answer to the completion comes 90 s late, with nothing sent meanwhile.
TEST_F(HeadlessWholeUploadTest, ACompletionTheStoreAnswersAfter90SilentSecondsIsWaitedForAndSentOnce) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"POST","query":{"uploadId":true},"times":1,"action":"delay","reply":true,"delayMs":90000}]})");
  start_host(5);  // a stall limit far below the silence: the completion has none
  const std::string id = create(random_file("silent", 24 * kMiB, 700), "sync/silent.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(200)));
  EXPECT_EQ(count_requests("POST", "uploadId"), 1u);
  EXPECT_EQ(count_events(id, "TaskFailed"), 0u);
  EXPECT_EQ(stored("sync/silent.bin"), contents_["silent"]);
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(host_->finish(), 0);
}

}  // namespace
}  // namespace tessora::test
