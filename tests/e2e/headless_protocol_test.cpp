// The request loop of tessora-headless: every request runs on its own, replies come in the order the
// commands finish, and the end of input still answers what is running. A write lock held on the task
// database by the test makes a storing command slow without touching the host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "common/headless_fixture.hpp"

namespace tessora::test {
namespace {

// Holds the database's write lock from construction until release() (or destruction).
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    release();
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void release() {
    if (!held_) return;
    EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

class HeadlessProtocolTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    make_data_dir("tessora-e2e-protocol-");
    host_ = std::make_unique<HeadlessHost>(dir_, std::map<std::string, std::string>{});
    // The first reply means the migration and the start-up pass are done.
    ASSERT_NE(host_->call("get_system_status", "{}").find(R"("ok":true)"), std::string::npos);
  }
  void TearDown() override {
    stop_host();
    remove_data_dir();
  }

  std::string create_args(const std::string& name) {
    return R"({"request":{"file_path":")" + random_file(name, 100, 1) + R"(","remote_path":"k/)" + name +
           R"("}})";
  }
};

TEST_F(HeadlessProtocolTest, AFastRequestIsAnsweredWhileASlowOneWaits) {
  WriteLock lock(dir_ / "tasks.db");
  const int slow = host_->send("create_upload_task", create_args("slow"));
  const int fast = host_->send("get_system_status", "{}");
  const int unknown = host_->send("no_such_command", "{}");
  // The store stays locked until released below: an answer within the guard came while the slow one waits.
  EXPECT_NE(host_->wait_reply(fast, std::chrono::seconds(60)).find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(host_->wait_reply(unknown, std::chrono::seconds(60)).find("Command no_such_command not found"),
            std::string::npos);
  EXPECT_EQ(host_->wait_reply(slow, std::chrono::milliseconds(200)), "");  // still waiting for the store
  lock.release();
  EXPECT_NE(host_->wait_reply(slow).find(R"("ok":true,"value":{"id":)"), std::string::npos);
  const auto order = host_->reply_order();
  ASSERT_EQ(order.size(), 4u);  // with the set-up's call
  EXPECT_EQ(order.back(), slow);
  EXPECT_EQ(host_->finish(), 0);
}

TEST_F(HeadlessProtocolTest, EndOfInputAnswersEveryRequestStillRunning) {
  WriteLock lock(dir_ / "tasks.db");
  std::vector<int> ids;
  for (const char* name : {"a", "b", "c"})
    ids.push_back(host_->send("create_upload_task", create_args(name)));
  host_->close_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lock.release();
  EXPECT_EQ(host_->finish(), 0);
  for (int id : ids) EXPECT_NE(host_->wait_reply(id, {}).find(R"("ok":true)"), std::string::npos) << id;
}

}  // namespace
}  // namespace tessora::test
