// Uploads end to end through tessora-headless: moto_server with signature checks as the store, reached
// through the fault proxy; the fake service's STS route hands out moto's temporary credentials.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "common/headless_s3_fixture.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

constexpr const char* kUploadToken = "tok-7f3a9c-secret-sign-in";

std::size_t count_events(const std::vector<std::string>& events, const std::string& id,
                         const std::string& kind);

class HeadlessUploadTest : public HeadlessS3Fixture {
 protected:
  void SetUp() override { start_peers("tessora-e2e-", kUploadToken); }

  std::string stored(const std::string& key) {
    const auto temporary = moto_->assume_role();
    const auto reply = moto_->signed_request(
        "s3", "GET", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
        {temporary.access_key_id, temporary.secret_access_key, temporary.session_token});
    EXPECT_EQ(reply.status, 200) << key;
    return reply.body;
  }

  std::string listing() {
    const auto temporary = moto_->assume_role();
    return moto_
        ->signed_request("s3", "GET", "/" + moto_->bucket(), "",
                         {temporary.access_key_id, temporary.secret_access_key, temporary.session_token})
        .body;
  }

  json::Value proxy_log() {
    auto parsed = json::parse(proxy_->get_control("/__control/log"));
    EXPECT_TRUE(parsed);
    return std::move(*parsed);
  }

  // Requests of the proxy log with `method` whose query has (or, with want "", merely holds) `key`.
  std::size_t count_requests(const std::string& method, const std::string& key,
                             const std::string& want = "") {
    auto log = proxy_log();
    std::size_t n = 0;
    for (const auto& r : log.find("requests")->items()) {
      if (r.find("method")->as_string() != method) continue;
      const json::Value* q = r.find("query")->find(key);
      if (key.empty() ? r.find("query")->members().empty()
                      : (q != nullptr && (want.empty() || q->as_string() == want))) {
        ++n;
      }
    }
    return n;
  }

  // True when no part request for object `key` is in flight at the proxy: the parts under way when the task
  // stopped were cut (or had ended).
  bool parts_settled(const std::string& key) {
    auto log = proxy_log();
    for (const auto& r : log.find("requests")->items()) {
      if (r.find("method")->as_string() != "PUT" || r.find("query")->find("partNumber") == nullptr) continue;
      if (!r.find("path")->as_string().ends_with("/" + key)) continue;
      if (r.find("end") == nullptr) return false;
    }
    return true;
  }

  // Requests of the proxy log in flight now (no end yet) with `method` whose query holds `key` (with key "",
  // whose query is empty).
  std::size_t in_flight(const std::string& method, const std::string& key) {
    auto log = proxy_log();
    std::size_t n = 0;
    for (const auto& r : log.find("requests")->items()) {
      const json::Value* query = r.find("query");
      const bool matches = key.empty() ? query->members().empty() : query->find(key) != nullptr;
      if (r.find("method")->as_string() == method && matches && r.find("end") == nullptr) ++n;
    }
    return n;
  }

  bool has_object(const std::string& key) {
    const auto temporary = moto_->assume_role();
    return moto_
               ->signed_request(
                   "s3", "HEAD", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
                   {temporary.access_key_id, temporary.secret_access_key, temporary.session_token})
               .status == 200;
  }

  // The part indexes the stored checkpoint of task `id` holds as done (none without a row).
  std::set<std::uint64_t> checkpoint_parts(const std::string& id) {
    sqlite3* db = nullptr;
    std::set<std::uint64_t> parts;
    if (sqlite3_open_v2((dir_ / "tasks.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return parts;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
      const std::string key = "checkpoint:" + id;
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    auto value = json::parse(text);
    if (!value || value->find("completed_chunks") == nullptr) return parts;
    for (const auto& c : value->find("completed_chunks")->items())
      parts.insert(c.find("index")->as_number().u);
    return parts;
  }

  std::size_t checkpoint_rows() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ / "tasks.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM kv WHERE key LIKE 'checkpoint:%'", -1, &st, nullptr);
    sqlite3_step(st);
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  void expect_no_secret() {
    const std::string secret = moto_->user_key().secret_access_key;
    std::string all = host_->log_text();
    for (const auto& e : host_->events()) all += e;
    EXPECT_EQ(all.find(kUploadToken), std::string::npos);
    EXPECT_EQ(all.find(secret), std::string::npos);
    EXPECT_EQ(all.find("X-Amz-Security-Token"), std::string::npos);
  }

  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Waits until `n` completion events (the run's and the runner's) of task `id` arrived.
  bool wait_until_count(const std::string& id, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::size_t seen = 0;
      for (const auto& e : host_->events()) {
        if (e.find("TaskCompleted") != std::string::npos && e.find(id) != std::string::npos) ++seen;
      }
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(HeadlessUploadTest, SizesAroundThePartSizeChooseOneRequestOrTwoParts) {
  struct Case {
    std::uint64_t size;
    std::size_t puts;   // single PUTs
    std::size_t parts;  // part PUTs
  };
  const Case cases[] = {{5'242'879, 1, 0}, {5'242'880, 1, 0}, {8'388'608, 1, 0}, {8'388'609, 0, 2}};
  start_host();
  for (const auto& c : cases) {
    proxy_->post_control("/__control/reset", "{}");
    const std::string name = "f" + std::to_string(c.size);
    const std::string id = create(random_file(name, c.size, c.size), "sync/" + name);
    ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120))) << c.size;
    // The run's own and the runner's completion event.
    ASSERT_TRUE(wait_until_count(id, 2)) << c.size;
    EXPECT_EQ(count_requests("PUT", ""), c.puts) << c.size;
    EXPECT_EQ(count_requests("PUT", "partNumber"), c.parts) << c.size;
    EXPECT_EQ(stored("sync/" + name), contents_[name]) << c.size;
  }
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

TEST_F(HeadlessUploadTest, StandardOutputCarriesOnlyJsonLinesAndTheStsLineGoesToTheLog) {
  start_host();
  const std::string small = create(random_file("small", 1000, 5), "sync/small.bin");
  const std::string big = create(random_file("parts", 9 * kMiB, 6), "sync/parts.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", small}, std::chrono::seconds(60)));
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", big}, std::chrono::seconds(60)));
  EXPECT_EQ(host_->finish(), 0);
  EXPECT_GT(expect_output_is_json_lines(), 10u);
  EXPECT_NE(
      host_->log_text().find("Successfully obtained AWS S3 STS credentials for bucket: " + moto_->bucket()),
      std::string::npos);
}

TEST_F(HeadlessUploadTest, LargeFileGoesUpInFivePartsAndLeavesNoCheckpoint) {
  start_host();
  const std::string id = create(random_file("big", 40 * kMiB, 40), "sync/big.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  ASSERT_TRUE(wait_until_count(id, 2));
  EXPECT_EQ(count_requests("PUT", "partNumber"), 5u);
  EXPECT_EQ(stored("sync/big.bin"), contents_["big"]);
  EXPECT_TRUE(std::regex_search(listing(), std::regex("-5(&#34;|&quot;|\")</ETag>"))) << listing();
  EXPECT_EQ(host_->finish(), 0);
  EXPECT_EQ(checkpoint_rows(), 0u);
  expect_no_secret();
}

TEST_F(HeadlessUploadTest, OneInjected500OnAPartIsSentAgain) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":"2"},"times":1,"action":"status","status":500}]})");
  start_host();
  const std::string id = create(random_file("retry", 40 * kMiB, 7), "sync/retry.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_GE(count_requests("PUT", "partNumber", "2"), 2u);
  EXPECT_EQ(stored("sync/retry.bin"), contents_["retry"]);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, APartThatAlwaysFailsAbortsAndRetryStartsANewUpload) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":"2"},"action":"status","status":500}]})");
  start_host();
  const std::string id = create(random_file("fail", 40 * kMiB, 9), "sync/fail.bin");
  ASSERT_TRUE(
      host_->wait_event({"TaskFailed", id, "Upload error: Incomplete upload: expected 5 chunks, got 4"},
                        std::chrono::seconds(120)));
  EXPECT_GE(count_requests("PUT", "partNumber", "2"), 4u);
  EXPECT_EQ(count_requests("DELETE", "uploadId"), 1u);
  std::size_t failed_attempts = 0;
  for (const auto& e : host_->events()) {
    if (e.find("ChunkUploadStarted") != std::string::npos &&
        e.find(R"("chunkIndex":1,)") != std::string::npos) {
      ++failed_attempts;
    }
  }
  EXPECT_EQ(failed_attempts, 4u);

  proxy_->post_control("/__control/rules", R"({"rules":[]})");
  EXPECT_NE(host_->call("retry_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(count_requests("POST", "uploads"), 2u);  // a new upload id, the aborted one is never reused
  EXPECT_EQ(stored("sync/fail.bin"), contents_["fail"]);
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

TEST_F(HeadlessUploadTest, AFileTruncatedAfterCreationNeverCompletes) {
  // Slow parts so the truncation lands while the upload runs.
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":400}]})");
  start_host();
  const std::string path = random_file("short", 40 * kMiB, 3);
  const std::string id = create(path, "sync/short.bin");
  ASSERT_TRUE(host_->wait_event({"ChunkUploadStarted", id}));
  std::filesystem::resize_file(path, 10 * kMiB);
  ASSERT_TRUE(host_->wait_event({"TaskFailed", id}, std::chrono::seconds(120)));
  for (const auto& e : host_->events()) {
    EXPECT_FALSE(e.find("TaskCompleted") != std::string::npos && e.find(id) != std::string::npos) << e;
  }
  EXPECT_EQ(listing().find("short.bin"), std::string::npos);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, AFifoOrADeviceFailsWithAnIoErrorAndHoldsNoRunner) {
  start_host();
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Created as any path the system knows; the run refuses them without opening them blocking.
  const std::string from_fifo = create(fifo, "sync/pipe.bin");
  const std::string from_device = create("/dev/null", "sync/null.bin");
  ASSERT_TRUE(host_->wait_event({"TaskFailed", from_fifo, "IO error: Not a regular file: " + fifo},
                                std::chrono::seconds(30)));
  ASSERT_TRUE(host_->wait_event({"TaskFailed", from_device, "IO error: Not a regular file: /dev/null"},
                                std::chrono::seconds(30)));
  // The runners are free: a plain file still goes up.
  const std::string id = create(random_file("after", 1024, 5), "sync/after.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(30)));
  EXPECT_EQ(stored("sync/after.bin"), contents_["after"]);
  const std::string objects = listing();
  EXPECT_EQ(objects.find("pipe.bin"), std::string::npos);
  EXPECT_EQ(objects.find("null.bin"), std::string::npos);
  EXPECT_EQ(host_->finish(), 0);
}

// Events of task `id` whose text holds `kind`.
std::size_t count_events(const std::vector<std::string>& events, const std::string& id,
                         const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events)
    n += (e.find(kind) != std::string::npos && e.find(id) != std::string::npos) ? 1 : 0;
  return n;
}

// Part numbers (from 1) of the parts task `id` reported as uploaded.
std::vector<std::string> completed_part_numbers(const std::vector<std::string>& events,
                                                const std::string& id) {
  std::vector<std::string> numbers;
  for (const auto& e : events) {
    if (e.find("ChunkUploadCompleted") == std::string::npos || e.find(id) == std::string::npos) continue;
    const auto at = e.find("\"chunkIndex\":");
    if (at == std::string::npos) continue;
    numbers.push_back(std::to_string(std::stoul(e.substr(at + 13)) + 1));
  }
  return numbers;
}

TEST_F(HeadlessUploadTest, PauseAndResumeContinueTheSameUploadWithoutResendingParts) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":300}]})");
  start_host();
  const std::string id = create(random_file("paused", 40 * kMiB, 11), "sync/paused.bin");
  ASSERT_TRUE(wait_for([&] { return count_events(host_->events(), id, "ChunkUploadCompleted") >= 2; }));
  EXPECT_NE(host_->call("pause_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskPaused", id}));
  ASSERT_TRUE(wait_for([&] { return parts_settled("sync/paused.bin"); }));  // parts under way are cut
  // Every part reported done before the resume must not be sent again, however many were under way.
  const std::vector<std::string> done_before_resume = completed_part_numbers(host_->events(), id);
  ASSERT_GE(done_before_resume.size(), 2u);
  EXPECT_NE(host_->call("resume_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(count_requests("POST", "uploads"), 1u);
  for (const auto& part : done_before_resume) {
    EXPECT_EQ(count_requests("PUT", "partNumber", part), 1u) << "part " << part;
  }
  EXPECT_EQ(stored("sync/paused.bin"), contents_["paused"]);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, CancelAndDeleteAbortTheOpenUploadWhilePauseKeepsItForTheResume) {
  // The first part goes quickly, the others slowly: the command lands while parts are in flight, never during
  // the completion (whose cancel deletes the object instead).
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":"1"},"action":"delay","delayMs":300},)"
      R"({"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":3000}]})");
  start_host();
  const auto ok = [](const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; };
  const auto no_upload_open = [&] { return wait_for([&] { return moto_->open_uploads().empty(); }); };
  struct Case {
    std::string name;
    std::string command;  // stops the task after its first part
    std::string stopped_event;
  };
  const Case cases[] = {
      {"cancelled", "cancel_task", "TaskCancelled"},
      {"deleted", "delete_upload_task", "TaskCancelled"},
  };
  std::size_t aborts = 0;
  for (const Case& c : cases) {
    const std::string id = create(random_file(c.name, 40 * kMiB, 17), "sync/" + c.name + ".bin");
    ASSERT_TRUE(wait_for([&] { return count_events(host_->events(), id, "ChunkUploadCompleted") >= 1; }));
    ASSERT_EQ(moto_->open_uploads(), std::vector<std::string>{"sync/" + c.name + ".bin"}) << c.name;
    const std::string args =
        c.command == "cancel_task" ? R"({"taskId":")" + id + R"("})" : R"({"taskIds":[")" + id + R"("]})";
    EXPECT_TRUE(ok(host_->call(c.command, args))) << c.name;
    ASSERT_TRUE(host_->wait_event({c.stopped_event, id})) << c.name;
    EXPECT_TRUE(no_upload_open()) << c.name;
    EXPECT_EQ(count_requests("DELETE", "uploadId"), ++aborts) << c.name;
    EXPECT_TRUE(wait_for([&] {
      return host_->log_text().find("Aborted multipart upload ") != std::string::npos &&
             host_->log_text().find("of cancelled task " + id) != std::string::npos;
    })) << c.name;
    EXPECT_EQ(listing().find(c.name + ".bin"), std::string::npos) << c.name;
  }

  const std::string id = create(random_file("held", 40 * kMiB, 19), "sync/held.bin");
  ASSERT_TRUE(wait_for([&] { return count_events(host_->events(), id, "ChunkUploadCompleted") >= 1; }));
  EXPECT_TRUE(ok(host_->call("pause_task", R"({"taskId":")" + id + R"("})")));
  ASSERT_TRUE(host_->wait_event({"TaskPaused", id}));
  ASSERT_TRUE(wait_for([&] { return parts_settled("sync/held.bin"); }));  // parts under way are cut
  EXPECT_EQ(moto_->open_uploads(), std::vector<std::string>{"sync/held.bin"});
  EXPECT_TRUE(ok(host_->call("resume_task", R"({"taskId":")" + id + R"("})")));
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_TRUE(no_upload_open());
  EXPECT_EQ(count_requests("POST", "uploads"), 3u);
  EXPECT_EQ(count_requests("DELETE", "uploadId"), aborts);
  EXPECT_EQ(stored("sync/held.bin"), contents_["held"]);
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

TEST_F(HeadlessUploadTest, AfterAKilledHostRetrySendsOnlyTheMissingParts) {
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":true},"action":"delay","delayMs":300}]})");
  start_host();
  const std::string id = create(random_file("killed", 40 * kMiB, 13), "sync/killed.bin");
  ASSERT_TRUE(wait_for([&] { return count_events(host_->events(), id, "ChunkUploadCompleted") >= 3; }));
  // The first three parts are in the stored checkpoint (the part hook's write).
  ASSERT_TRUE(wait_for([&] {
    const auto parts = checkpoint_parts(id);
    return parts.contains(0) && parts.contains(1) && parts.contains(2);
  })) << checkpoint_parts(id).size();
  host_->kill_now();
  const std::size_t sent_before = count_requests("PUT", "partNumber");

  start_host();
  EXPECT_NE(host_->call("retry_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(count_requests("POST", "uploads"), 1u);
  for (const char* part : {"1", "2", "3"}) EXPECT_EQ(count_requests("PUT", "partNumber", part), 1u) << part;
  EXPECT_LE(count_requests("PUT", "partNumber"), sent_before + 2);
  EXPECT_EQ(stored("sync/killed.bin"), contents_["killed"]);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, SixUploadsAtOnceStayWithinThePartLimits) {
  // The proxy holds the first 15 part requests until all of them are in flight: five uploads with three parts
  // each reach the limits however slowly the host sends them. Then it holds the next 10, the last two parts
  // of each of the five: part permits are free then, and only the upload limit keeps the sixth upload out.
  proxy_->post_control("/__control/rules",
                       R"({"rules":[{"method":"PUT","query":{"partNumber":true},"times":15,"action":"hold",)"
                       R"("count":15,"holdMs":60000},)"
                       R"({"method":"PUT","query":{"partNumber":true},"times":10,"action":"hold",)"
                       R"("count":10,"holdMs":60000}]})");
  start_host();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const auto path = dir_ / ("many" + std::to_string(i));
    {
      std::ofstream out(path, std::ios::binary);
      out << "head" << i;
    }
    std::filesystem::resize_file(path, 40 * kMiB);
    ids.push_back(create(path.string(), "sync/many" + std::to_string(i)));
  }
  for (const auto& id : ids) ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(180)));

  // Sweep over the part requests' start and end times.
  struct Edge {
    double at;
    int delta;
    std::string upload_id;
  };
  std::vector<Edge> edges;
  auto log = proxy_log();
  for (const auto& r : log.find("requests")->items()) {
    const json::Value* upload = r.find("query")->find("uploadId");
    if (r.find("method")->as_string() != "PUT" || upload == nullptr) continue;
    const json::Value* held = r.find("hold");
    EXPECT_TRUE(held == nullptr || held->as_string() == "count") << "a held group of parts never filled";
    const auto number = [](const json::Value* v) {
      const auto& n = v->as_number();
      return n.type == json::Number::Type::Float ? n.f : static_cast<double>(n.u);
    };
    edges.push_back({number(r.find("start")), 1, upload->as_string()});
    edges.push_back({number(r.find("end")) - 0.5, -1, upload->as_string()});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  int global = 0;
  int max_global = 0;
  std::size_t max_uploads = 0;
  int max_per_upload = 0;
  std::map<std::string, int> per_upload;
  for (const auto& e : edges) {
    global += e.delta;
    const int mine = per_upload[e.upload_id] += e.delta;
    max_global = std::max(max_global, global);
    max_per_upload = std::max(max_per_upload, mine);
    max_uploads = std::max(max_uploads, per_upload.size());
    if (mine == 0) per_upload.erase(e.upload_id);
  }
  EXPECT_EQ(max_global, 15);
  EXPECT_EQ(max_per_upload, 3);
  EXPECT_EQ(max_uploads, 5u);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, APartRequestThatStallsIsCutAtTheStallLimitAndSentAgain) {
  struct Case {
    std::string name;
    std::string rule;  // the first request of part 2 stalls
  };
  const Case cases[] = {
      {"accepted-never-answered", R"({"action":"stall"})"},
      {"ten-bytes-then-silent", R"({"action":"stall","bytes":10})"},
  };
  start_host(2);
  for (const Case& c : cases) {
    proxy_->post_control("/__control/reset", "{}");
    proxy_->post_control(
        "/__control/rules",
        R"({"rules":[{"method":"PUT","query":{"partNumber":"2"},"times":1,)" + c.rule.substr(1) + "]}");
    const std::string id = create(random_file(c.name, 12 * kMiB, 23), "sync/" + c.name + ".bin");
    ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120))) << c.name;
    EXPECT_GE(count_requests("PUT", "partNumber", "2"), 2u) << c.name;
    EXPECT_EQ(in_flight("PUT", "partNumber"), 0u) << c.name;  // the stalled request was given up
    EXPECT_EQ(count_events(host_->events(), id, "ChunkUploadFailed"), 0u) << c.name;
    EXPECT_EQ(stored("sync/" + c.name + ".bin"), contents_[c.name]) << c.name;
  }
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, CancelOfFiveStalledUploadsFreesTheirSlotsForANewUpload) {
  // Every part request stalls; the built-in stall limit (30 s) would hold the five slots well past the guard.
  proxy_->post_control("/__control/rules",
                       R"({"rules":[{"method":"PUT","query":{"partNumber":true},"action":"stall"}]})");
  start_host();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "stalled" + std::to_string(i);
    ids.push_back(create(random_file(name, 12 * kMiB, 31 + i), "sync/" + name + ".bin"));
  }
  ASSERT_TRUE(wait_for([&] { return in_flight("PUT", "partNumber") == 10; }))
      << in_flight("PUT", "partNumber");
  for (const auto& id : ids) {
    EXPECT_NE(host_->call("cancel_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
              std::string::npos);
  }
  const std::string small = create(random_file("after-cancel", 4096, 37), "sync/after-cancel.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", small}, std::chrono::seconds(10)));
  EXPECT_EQ(stored("sync/after-cancel.bin"), contents_["after-cancel"]);
  EXPECT_TRUE(wait_for([&] { return in_flight("PUT", "partNumber") == 0; }));
  for (const auto& id : ids) EXPECT_EQ(count_events(host_->events(), id, "ChunkUploadFailed"), 0u);
  EXPECT_TRUE(wait_for([&] { return moto_->open_uploads().empty(); }));
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, PauseOfAStalledUploadFreesItsSlotForTheNextAndResumeCompletesIt) {
  // The first 10 part requests (both parts of each of the first five uploads) stall, longer than the guard
  // below with the built-in stall limit; the sixth upload waits for a slot.
  proxy_->post_control(
      "/__control/rules",
      R"({"rules":[{"method":"PUT","query":{"partNumber":true},"times":10,"action":"stall"}]})");
  start_host();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "slot" + std::to_string(i);
    ids.push_back(create(random_file(name, 12 * kMiB, 41 + i), "sync/" + name + ".bin"));
  }
  ASSERT_TRUE(wait_for([&] { return in_flight("PUT", "partNumber") == 10; }))
      << in_flight("PUT", "partNumber");
  std::string paused;
  std::string queued;
  for (const auto& id : ids) {
    if (count_events(host_->events(), id, "ChunkUploadStarted") == 0)
      queued = id;
    else if (paused.empty())
      paused = id;
  }
  ASSERT_FALSE(queued.empty());
  const auto clicked = std::chrono::steady_clock::now();
  EXPECT_NE(host_->call("pause_task", R"({"taskId":")" + paused + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskPaused", paused}));
  // The slot goes to the queued upload while the other four still stall.
  ASSERT_TRUE(host_->wait_event({"ChunkUploadStarted", queued}, std::chrono::seconds(15)));
  const auto freed = std::chrono::steady_clock::now() - clicked;
  RecordProperty("pause_to_next_start_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(freed).count()));
  EXPECT_EQ(count_events(host_->events(), paused, "ChunkUploadFailed"), 0u);
  for (const auto& id : ids) {
    if (id == paused || id == queued) continue;
    EXPECT_NE(host_->call("cancel_task", R"({"taskId":")" + id + R"("})").find(R"("ok":true)"),
              std::string::npos);
  }
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", queued}, std::chrono::seconds(120)));
  EXPECT_NE(host_->call("resume_task", R"({"taskId":")" + paused + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", paused}, std::chrono::seconds(120)));
  for (const auto& id : {paused, queued}) {
    const std::string name = "slot" + std::to_string(std::find(ids.begin(), ids.end(), id) - ids.begin());
    EXPECT_EQ(stored("sync/" + name + ".bin"), contents_[name]) << name;
  }
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessUploadTest, CredentialsTheStoreRejectsAreFetchedAgainAndTheUploadCompletes) {
  struct Case {
    std::string name;
    std::uint64_t size;
  };
  const Case cases[] = {{"rejected-single", 4096}, {"rejected-parts", 12 * kMiB}};
  start_host();
  for (const Case& c : cases) {
    // The first STS reply of the run carries a key moto does not know; the next ones are moto's own.
    service_->post_control("/__control/sts",
                           R"({"replies":[{"times":1,"result":{"bucket":")" + moto_->bucket() +
                               R"(","stsAccessKeyId":"AKIAUNKNOWNKEY000000","stsAccessKeySecret":"wrong",)"
                               R"("stsAccessSecurityToken":"wrong-token","stsEndPoint":"","stsRegion":")" +
                               std::string(MotoPeer::kRegion) + R"(","key":"unused"}}]})");
    const std::string id = create(random_file(c.name, c.size, 53), "sync/" + c.name + ".bin");
    ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120))) << c.name;
    EXPECT_EQ(stored("sync/" + c.name + ".bin"), contents_[c.name]) << c.name;
  }
  EXPECT_NE(host_->log_text().find("Authentication error detected, refreshing credentials and retrying"),
            std::string::npos);
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

TEST_F(HeadlessUploadTest, CancelDuringTheCompletionLeavesNoObjectAndPauseLetsTheTaskComplete) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string held;     // the request that stores the object: its reply is held back
    std::string command;  // sent while it is held
  };
  const Case cases[] = {
      {"cancel-complete", 12 * kMiB, R"("method":"POST","query":{"uploadId":true})", "cancel_task"},
      {"cancel-put", 4096, R"("method":"PUT","query":{})", "cancel_task"},
      {"pause-complete", 12 * kMiB, R"("method":"POST","query":{"uploadId":true})", "pause_task"},
  };
  start_host();
  for (const Case& c : cases) {
    proxy_->post_control("/__control/reset", "{}");
    // The store makes the object at once; its answer comes two seconds later, after the command.
    proxy_->post_control(
        "/__control/rules",
        R"({"rules":[{)" + c.held + R"(,"times":1,"action":"delay","delayMs":2000,"reply":true}]})");
    const std::string key = "sync/" + c.name + ".bin";
    const std::string id = create(random_file(c.name, c.size, 59), key);
    const bool single = c.size < 5 * kMiB;
    ASSERT_TRUE(wait_for([&] { return in_flight(single ? "PUT" : "POST", single ? "" : "uploadId") == 1; }))
        << c.name;
    EXPECT_NE(host_->call(c.command, R"({"taskId":")" + id + R"("})").find(R"("ok":true)"), std::string::npos)
        << c.name;
    if (c.command == "cancel_task") {
      ASSERT_TRUE(host_->wait_event({"TaskCancelled", id})) << c.name;
      EXPECT_TRUE(wait_for([&] {
        return host_->log_text().find("Deleted object " + key + " of cancelled task " + id) !=
               std::string::npos;
      })) << c.name;
      EXPECT_TRUE(wait_for([&] { return in_flight("PUT", "") == 0 && in_flight("POST", "uploadId") == 0; }));
      EXPECT_FALSE(has_object(key)) << c.name;
      EXPECT_EQ(listing().find(c.name), std::string::npos) << c.name;
      const std::string task = host_->call("get_task", R"({"taskId":")" + id + R"("})");
      EXPECT_TRUE(task.find(R"("status":"Cancelled")") != std::string::npos ||
                  task.find(R"("ok":false)") != std::string::npos)
          << task;
    } else {
      ASSERT_TRUE(host_->wait_event({"TaskPaused", id})) << c.name;
      ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(60))) << c.name;
      EXPECT_EQ(stored(key), contents_[c.name]) << c.name;
      EXPECT_TRUE(wait_for([&] {
        return host_->call("get_task", R"({"taskId":")" + id + R"("})").find(R"("status":"Completed")") !=
               std::string::npos;
      })) << host_->call("get_task", R"({"taskId":")" + id + R"("})");
    }
    EXPECT_TRUE(moto_->open_uploads().empty()) << c.name;
  }
  EXPECT_EQ(host_->finish(), 0);
}

}  // namespace
}  // namespace tessora::test
