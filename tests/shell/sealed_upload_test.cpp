// A sign-in record in "store-oversea.json" with its token sealed by the secret box, read through the
// shell's store by the core's uploader: the upload goes through the fake service's STS route (which checks
// the plain token) into moto_server with signature checks on.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "common/temp_dir.hpp"
#include "shell/secret/secret_box.hpp"
#include "shell/store/key_value_store.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::shell {
namespace {

using namespace tessora::upload;
namespace fs = std::filesystem;

// The fake service expects exactly this text, so a sealed token that was passed on unopened would
// not match.
constexpr const char* kToken = "tok-5c1e-sealed-sign-in";

// One run that is never stopped; part permits are not needed by a one-request upload.
class PlainRun final : public RunContext {
 public:
  PlainRun(Uuid id, asio::any_io_executor executor) : id_(id), executor_(std::move(executor)) {}
  const Uuid& task_id() const override { return id_; }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  const UploadConfig& config() const override { return config_; }
  // Only the kind of each event is kept, which is all that saw needs. The mutex lets the two be
  // called from different threads.
  void emit(UploadEvent event) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(event.kind());
  }
  std::optional<PartPermit> acquire_part() override { return std::nullopt; }
  asio::any_io_executor executor() const override { return executor_; }
  void upload_aborted(const std::string&) override {}
  bool saw(EventKind kind) const {
    std::lock_guard lock(mutex_);
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }

 private:
  Uuid id_;
  asio::any_io_executor executor_;
  std::stop_source stop_;
  UploadConfig config_;
  mutable std::mutex mutex_;
  std::vector<EventKind> kinds_;
};

class SealedUploadTest : public ::testing::Test {
 protected:
  // Both peers are started once for the whole suite. The moto peer comes first because the service
  // is configured from it, and the environment variables are set before a test creates an
  // uploader, so that its requests go to these local servers.
  static void SetUpTestSuite() {
    moto_ = new test::MotoPeer();
    service_ = new test::NodePeer(test::source_path("tests/peers/fake-service/server.js"));
    service_->post_control("/__control/sts-moto", test::fake_service_moto_mode(*moto_));
    service_->post_control("/__control/sts",
                           std::string(R"({"expect":{"userId":"u-1","token":")") + kToken + "\"}}");
    ::setenv("TESSORA_API_BASE_URL", service_->url().c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_S3", moto_->endpoint().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the secret box uses its key file
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Peers are deleted in the reverse order of their creation, the service before the moto server
  // it was pointed at.
  static void TearDownTestSuite() {
    ::unsetenv("AWS_ENDPOINT_URL_S3");
    ::unsetenv("TESSORA_API_BASE_URL");
    delete service_;
    delete moto_;
  }

  // The service counts calls over the whole suite, so a test must compare the number before and
  // after an upload. A state that cannot be parsed gives -1.
  static int sts_calls() {
    auto state = json::parse(service_->get_control("/__control/sts"));
    return state ? static_cast<int>(state->find("calls")->as_number().u) : -1;
  }

  // Reads the object straight from the moto server with credentials of its own, independently of
  // the uploader under test. A failed read returns text such as "<status 404>", which cannot equal
  // an uploaded content and shows the status in the test's message.
  static std::string stored(const std::string& key) {
    const auto temporary = moto_->assume_role();
    const auto reply = moto_->signed_request(
        "s3", "GET", "/" + moto_->bucket() + "/" + support::http::percent_encode(key, true), "",
        {temporary.access_key_id, temporary.secret_access_key, temporary.session_token});
    return reply.status == 200 ? reply.body : "<status " + std::to_string(reply.status) + ">";
  }

  static test::MotoPeer* moto_;
  static test::NodePeer* service_;
};

test::MotoPeer* SealedUploadTest::moto_ = nullptr;
test::NodePeer* SealedUploadTest::service_ = nullptr;

TEST_F(SealedUploadTest, TheUploaderOpensTheSealedTokenOfTheSharedStore) {
  struct Case {
    const char* name;
    // A function rather than a text, because sealing needs the box of the case's own directory,
    // which does not exist until the loop runs.
    std::function<std::string(secret::SecretBox&)> token;  // as written to the file
    std::optional<std::string> error;                      // none: the upload completes
  };
  // A token stored unsealed is still accepted, while a sealed one that was altered must be an
  // error and not be taken for a plain token.
  const std::vector<Case> cases = {
      {"sealed", [](secret::SecretBox& box) { return *box.protect(kToken); }, std::nullopt},
      {"legacy plain", [](secret::SecretBox&) { return std::string(kToken); }, std::nullopt},
      {"sealed, then damaged",
       [](secret::SecretBox& box) {
         std::string sealed = *box.protect(kToken);
         // An 'A' becomes 'B' and any other character becomes 'A', so the text is changed whatever
         // the box produced.
         sealed[5] = sealed[5] == 'A' ? 'B' : 'A';
         return sealed;
       },
       "Failed to unseal token in requestToken"},
  };
  asio::thread_pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The same box seals the token for the file and, through the unsealer below, opens it for the
    // uploader.
    auto box = secret::SecretBox::for_user(dir.path());
    // The stream is a temporary, so the record is completely written before the store is created
    // for this directory. The user id is the one the fake service expects.
    std::ofstream(dir.path() / "store-oversea.json")
        << R"({"requestToken":{"userId":"u-1","orgId":"0","token":)" << json::quote(c.token(*box)) << "}}";
    // The case name makes each content different, so an object left by another case could not pass
    // the comparison at the end.
    const std::string content = std::string("bytes of ") + c.name;
    const fs::path file = dir.path() / "upload.bin";
    std::ofstream(file, std::ios::binary) << content;

    UploaderOptions options;
    options.stores = store::KeyValueStore::for_directory(dir.path());
    options.unsealer = secret::token_unsealer(box);
    options.region = "oversea";
    Uploader uploader(std::move(options));
    // The loop variable refers to an element of the vector, so the pointer difference is its
    // index: the remote paths end in sealed-0, sealed-1 and sealed-2, and no case overwrites
    // another's object.
    UploadTask task =
        UploadTask::make(file.string(), std::string("sync/sealed-") + std::to_string(&c - cases.data()),
                         content.size(), 8 * 1'048'576);
    task.set_status(TaskStatus::Uploading);
    auto run = std::make_shared<PlainRun>(task.id, pool.get_executor());
    const int calls_before = sts_calls();

    auto done = uploader.upload_task(task, run);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.error);
      // An unchanged count shows that the upload failed while opening the token, before the STS
      // route was asked for credentials.
      EXPECT_EQ(sts_calls(), calls_before);  // no request with a wrong token
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(run->saw(EventKind::TaskCompleted));
    // The completion event alone would not prove what was stored, so the bytes are read back and
    // compared.
    EXPECT_EQ(stored(task.remote_path), content);
  }
  pool.join();
}

}  // namespace
}  // namespace tessora::shell
