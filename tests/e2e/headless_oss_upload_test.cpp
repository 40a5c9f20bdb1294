// Uploads end to end through tessora-headless in the "mainland" region: the fake OSS (which recomputes
// every signature and checks the security token) as the store, with STS credentials from the fake service.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "common/headless_fixture.hpp"
#include "common/node_peer.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tessora::test {
namespace {

// These three values are planted in the sign-in record and in the two fakes, and
// expect_no_secret() searches the host's output for them, so each must be text that could not turn
// up there by chance.
constexpr const char* kOssToken = "tok-oss-5d1e-sign-in";
constexpr const char* kOssSecret = "oss-e2e-secret-value";
// The '+', '/' and '=' would be changed by percent-encoding, so a token altered on its way to the
// store no longer matches the one the fake OSS was given.
constexpr const char* kSecurityToken = "CAIS-oss-e2e+token/=";

class HeadlessOssUploadTest : public HeadlessFixture {
 protected:
  // The order matters: the sign-in record and both fakes must be in place before the host starts,
  // and the fake OSS must be running before its port can go into the STS answer.
  void SetUp() override {
    make_data_dir("tessora-e2e-oss-");
    // The mainland region reads its sign-in record from "store.json".
    std::ofstream(dir_ / "store.json")
        << R"({"requestToken":{"userId":"u-9","orgId":"o-9","token":")" << kOssToken << R"("}})";
    service_ = std::make_unique<NodePeer>(source_path("tests/peers/fake-service/server.js"));
    oss_ = std::make_unique<NodePeer>(source_path("tests/peers/fake-oss/server.js"));
    oss_->post_control("/__control/config",
                       std::string(R"({"credentials":[{"accessKeyId":"STS.e2e","accessKeySecret":")") +
                           kOssSecret + R"(","securityToken":")" + kSecurityToken + R"("}]})");
    // The expected user and token repeat those of "store.json", and the credentials repeat those
    // just given to the fake OSS. A change to one side alone breaks the sign-in or the signatures.
    service_->post_control("/__control/sts",
                           std::string(R"({"expect":{"userId":"u-9","token":")") + kOssToken +
                               R"("},"credentials":{"bucket":"e2e-bucket","stsEndPoint":"http://localhost:)" +
                               std::to_string(oss_->port()) +
                               R"(","stsRegion":"cn-test","stsAccessKeyId":"STS.e2e",)" +
                               R"("stsAccessKeySecret":")" + kOssSecret + R"(","stsAccessSecurityToken":")" +
                               kSecurityToken + R"("}})");
    host_ = std::make_unique<HeadlessHost>(
        dir_, std::map<std::string, std::string>{{"TESSORA_API_BASE_URL", service_->url()},
                                                 {"TESSORA_BUILD_REGION", "mainland"}});
  }
  // The host goes first, so that it never runs against fakes that have already gone, and the data
  // folder goes last because the host works in it.
  void TearDown() override {
    stop_host();
    oss_.reset();
    service_.reset();
    remove_data_dir();
  }

  // The stored object equals file `name`'s bytes (compared without printing them).
  void expect_stored(const std::string& key, const std::string& name) {
    // `name` is the name given to random_file(), not the object key: "sync/big.bin" is compared
    // with "big".
    const std::string got = stored(key);
    // The size has its own check so that a truncated object shows both numbers, which the
    // comparison of the bytes does not.
    EXPECT_EQ(got.size(), contents_[name].size()) << key;
    EXPECT_TRUE(got == contents_[name]) << key;
  }

  // The raw bytes of a stored object.
  std::string stored(const std::string& key) {
    static const support::http::Client client(support::http::ClientOptions{});
    // The key is encoded because it sits in a query string and may hold a space, as "sync/small
    // one.bin" does.
    auto reply = client.send({.method = "GET",
                              .url = oss_->url("/__control/object?bucket=e2e-bucket&key=" +
                                               support::http::percent_encode(key, true))});
    // A status other than 200 fails the test but its body is still returned; only a missing reply
    // gives an empty string.
    EXPECT_TRUE(reply && reply->status == 200) << key;
    if (!reply) return {};
    return std::string(reply->body.begin(), reply->body.end());
  }

  // Requests the fake OSS served, by operation ("put", "initiate", "uploadPart", "complete", ...).
  std::uint64_t served(const std::string& op) {
    auto parsed = json::parse(oss_->get_control("/__control/requests"));
    EXPECT_TRUE(parsed);
    if (!parsed) return 0;
    // An operation without an entry counts as 0. The counts are running totals, so a test with
    // several uploads sees their sum.
    const json::Value* n = parsed->find("counts")->find(op);
    return n == nullptr ? 0 : n->as_number().u;
  }

  // Reads the log and the events of the current `host_`; the tests call it after finish(), when
  // the host has nothing more to write.
  void expect_no_secret() {
    std::string all = host_->log_text();
    for (const auto& e : host_->events()) all += e;
    EXPECT_EQ(all.find(kOssToken), std::string::npos);
    EXPECT_EQ(all.find(kOssSecret), std::string::npos);
    EXPECT_EQ(all.find(kSecurityToken), std::string::npos);
  }

  std::unique_ptr<NodePeer> service_;
  std::unique_ptr<NodePeer> oss_;
};

TEST_F(HeadlessOssUploadTest, SmallAndLargeFilesArriveByteForByte) {
  const std::string small = create(random_file("small", 300'000, 1), "sync/small one.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", small}, std::chrono::seconds(60)));
  EXPECT_EQ(served("put"), 1u);
  expect_stored("sync/small one.bin", "small");

  const std::string big = create(random_file("big", 20 * kMiB, 2), "sync/big.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", big}, std::chrono::seconds(120)));
  // The totals still include the small file, so exactly one initiation also shows that the
  // 300,000-byte file went up by a single put.
  EXPECT_EQ(served("initiate"), 1u);
  EXPECT_EQ(served("uploadPart"), 3u);
  EXPECT_EQ(served("complete"), 1u);
  expect_stored("sync/big.bin", "big");
  // A listing without any "uploadId" means that no multipart upload was left open.
  EXPECT_EQ(oss_->get_control("/__control/uploads").find("uploadId"), std::string::npos);
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
  // Standard output holds the protocol only; the STS client's line is in the log.
  EXPECT_GT(expect_output_is_json_lines(), 10u);
  EXPECT_NE(host_->log_text().find("Successfully obtained Aliyun STS credentials for bucket: e2e-bucket"),
            std::string::npos);
}

TEST_F(HeadlessOssUploadTest, EveryPartCarriesTheMd5OfItsBytesAsLoggedByTheUploader) {
  // The extra 12,345 bytes keep the size off a whole number of MiB, so the last part ends at an
  // uneven length.
  const std::string id = create(random_file("md5", 20 * kMiB + 12'345, 4), "sync/md5.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  EXPECT_EQ(host_->finish(), 0);

  // part number -> (body length, Content-MD5) as the store received them
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> parts;
  auto parsed = json::parse(oss_->get_control("/__control/requests"));
  ASSERT_TRUE(parsed);
  for (const json::Value& r : parsed->find("requests")->items()) {
    if (r.find("op")->as_string() != "uploadPart") continue;
    const std::string& url = r.find("url")->as_string();
    // 11 is the length of "partNumber="; stoull then reads the digits and stops at the next
    // character that is not one.
    const auto at = url.find("partNumber=") + 11;
    const json::Value* md5 = r.find("headers")->find("content-md5");
    ASSERT_NE(md5, nullptr) << url;
    // The map sorts by part number, so the offsets below add up even when the parts arrived out of
    // order.
    parts[std::stoull(url.substr(at))] = {r.find("bodyLength")->as_number().u, md5->as_string()};
  }
  ASSERT_EQ(parts.size(), 3u);
  const std::string& file = contents_["md5"];
  const std::string log = host_->log_text();
  std::uint64_t offset = 0;
  for (const auto& [number, part] : parts) {
    const std::string_view bytes = std::string_view(file).substr(offset, part.first);
    EXPECT_EQ(part.second, support::base64_encode(support::md5_raw(bytes))) << "part " << number;
    // The log counts chunks from 0 and the store counts parts from 1, so part 1 is "Chunk 0". The
    // log has the digest in hex, the header has the same bytes in base64.
    const std::string line = "Chunk " + std::to_string(number - 1) + " MD5: " + support::md5_hex(bytes);
    EXPECT_NE(log.find(line), std::string::npos) << line;
    offset += part.first;
  }
  // Together the parts must cover the whole file, with no bytes missing at the end.
  EXPECT_EQ(offset, file.size());
  expect_stored("sync/md5.bin", "md5");
}

TEST_F(HeadlessOssUploadTest, AnInjected500OnAPartIsSentAgain) {
  oss_->post_control("/__control/faults",
                     R"({"faults":[{"op":"uploadPart","times":1,"status":500,"code":"InternalError"}]})");
  const std::string id = create(random_file("retry", 20 * kMiB, 3), "sync/retry.bin");
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  // Three parts plus one repeat: the request answered with 500 is counted too.
  EXPECT_EQ(served("uploadPart"), 4u);
  expect_stored("sync/retry.bin", "retry");
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

TEST_F(HeadlessOssUploadTest, AKillRightAfterAnInitiationAndADeleteAfterAQuitLeaveNoUploadOpen) {
  const auto open_uploads = [&] {
    auto parsed = json::parse(oss_->get_control("/__control/uploads"));
    // 99 stands for an unreadable listing: it equals neither 0 nor 1, so the waits go on polling
    // and a direct check fails.
    return parsed ? parsed->find("uploads")->items().size() : std::size_t{99};
  };
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // The new host is built before the old object is destroyed, so the old process must already have
  // been killed or finished. Both use the same data folder, which is how the task survives.
  const auto restart = [&] {
    host_ = std::make_unique<HeadlessHost>(
        dir_, std::map<std::string, std::string>{{"TESSORA_API_BASE_URL", service_->url()},
                                                 {"TESSORA_BUILD_REGION", "mainland"}});
  };
  const auto ok = [](const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; };

  // The store takes the initiation but answers late: the host is killed before it knows the upload id.
  oss_->post_control("/__control/faults", R"({"faults":[{"op":"initiate","times":1,"delayMs":1500}]})");
  const std::string id = create(random_file("init", 20 * kMiB, 21), "sync/init.bin");
  // The kill has to land within the 1500 ms for which the answer is held back.
  ASSERT_TRUE(wait_for([&] { return served("initiate") >= 1; }));
  host_->kill_now();
  ASSERT_TRUE(wait_for([&] { return open_uploads() == 1; }));
  restart();
  // Either course is accepted: the host resumes the task by itself within five seconds, or
  // retry_task sets it going.
  if (!host_->wait_event({"TaskStatusChanged", id, "Uploading"}, std::chrono::seconds(5))) {
    EXPECT_TRUE(ok(host_->call("retry_task", R"({"taskId":")" + id + R"("})")));
  }
  ASSERT_TRUE(host_->wait_event({"TaskCompleted", id}, std::chrono::seconds(120)));
  expect_stored("sync/init.bin", "init");
  // The killed host never learned the upload id, so the leftover upload has to be found by
  // listing.
  EXPECT_GE(served("listUploads"), 1u);
  EXPECT_TRUE(wait_for([&] { return open_uploads() == 0; }));

  // Paused, a clean quit, a start, a delete: the scheduler may no longer hold the task, its upload goes.
  oss_->post_control("/__control/faults", R"({"faults":[{"op":"uploadPart","times":100,"delayMs":500}]})");
  const std::string quit = create(random_file("quit", 20 * kMiB, 22), "sync/quit.bin");
  // One finished chunk proves that the upload is open at the store, and the 500 ms delay per part
  // leaves time to pause before the rest are done.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : host_->events())
      if (e.find("ChunkUploadCompleted") != std::string::npos && e.find(quit) != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_TRUE(ok(host_->call("pause_task", R"({"taskId":")" + quit + R"("})")));
  ASSERT_TRUE(host_->wait_event({"TaskPaused", quit}));
  EXPECT_EQ(host_->finish(), 0);
  // Pausing and quitting must keep the upload open; otherwise the wait for 0 after the delete
  // would prove nothing.
  EXPECT_EQ(open_uploads(), 1u);
  restart();
  EXPECT_TRUE(ok(host_->call("delete_upload_task", R"({"taskIds":[")" + quit + R"("]})")));
  EXPECT_TRUE(wait_for([&] { return open_uploads() == 0; }));
  EXPECT_EQ(host_->finish(), 0);
  expect_no_secret();
}

}  // namespace
}  // namespace tessora::test
