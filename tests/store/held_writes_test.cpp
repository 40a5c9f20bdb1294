// The state manager against a task store that refuses writes for a while (another connection holds the
// file's write lock): nothing is lost, row and snapshot never disagree, and a completion is announced only
// once its Completed state is stored.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <mutex>

#include "store/store_fixture.hpp"
#include "upload/store/database/sqlite_json.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/store/state_manager.hpp"

namespace tessora::upload {
namespace {

namespace db = database;
using test::TempDatabase;

// Holds the write lock of the database file on a connection of its own while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

class HeldWritesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A refused write fails quickly instead of waiting out the usual busy time-out.
    pool_ = database_.open(true, nullptr, std::chrono::milliseconds(30));
    manager_.emplace(pool_);
    manager_->announce_completions_to([this](const UploadEventEnvelope& e) {
      std::lock_guard lock(mutex_);
      announced_.push_back(e.event.kind());
    });
    task_ = test::make_snapshot(TaskStatus::Queued, 30, 10);
    test::store(pool_, task_);
    id_ = task_.task.id;
  }

  void handle(std::vector<UploadEvent> events) {
    std::vector<UploadEventEnvelope> envelopes;
    for (auto& e : events) envelopes.push_back(new_event_envelope(std::move(e)));
    manager_->handle_events(envelopes);
  }

  std::vector<EventKind> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  std::string row() { return db::get_task_status(pool_, id_).value().value_or("<none>"); }
  TaskSnapshot stored() {
    auto s = TaskSnapshot::parse(db::get_task_snapshot(pool_, id_).value().value_or(""));
    EXPECT_TRUE(s.has_value());
    return s.value_or(TaskSnapshot{});
  }

  TempDatabase database_;
  db::TaskDbPool pool_ = db::TaskDbPool::create("", {});
  std::optional<StateManager> manager_;
  TaskSnapshot task_;
  Uuid id_;
  std::mutex mutex_;
  std::vector<EventKind> announced_;
};

TEST_F(HeldWritesTest, WritesTheStoreRefusesAreKeptAndTheCompletionWaitsForThem) {
  UploadProgress progress;
  progress.total_bytes = 30;
  progress.uploaded_bytes = 30;
  progress.completed_chunks = 3;
  progress.total_chunks = 3;
  progress.percentage = 100.0;
  {
    WriteLock busy(database_.path());
    handle({event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Uploading},
            event::MultipartUploadInitiated{id_, "up-7"}, event::ChunkUploadCompleted{id_, 1, "\"e1\""},
            event::ProgressUpdated{id_, progress}, event::TaskCompleted{id_, "oss://b/remote/file.bin", 5}});
    EXPECT_TRUE(manager_->holds_state());
    EXPECT_FALSE(manager_->write_held_state());
    // Refused as a whole: the row and the snapshot still agree on the old state, and nothing was announced.
    EXPECT_EQ(row(), "Queued");
    EXPECT_EQ(stored().task.status, TaskStatus::Queued);
    EXPECT_EQ(announced(), std::vector<EventKind>{});
  }
  EXPECT_TRUE(manager_->write_held_state());
  EXPECT_FALSE(manager_->holds_state());
  const TaskSnapshot after = stored();
  EXPECT_EQ(row(), "Completed");
  EXPECT_EQ(after.task.status, TaskStatus::Completed);
  EXPECT_EQ(after.task.upload_id, std::optional<std::string>("up-7"));
  EXPECT_EQ(after.task.chunks[1].status, ChunkStatus::Completed);
  EXPECT_EQ(after.task.chunks[1].etag, std::optional<std::string>("\"e1\""));
  EXPECT_EQ(after.progress.uploaded_bytes, 30u);
  EXPECT_EQ(announced(), std::vector<EventKind>{EventKind::TaskCompleted});
}

TEST_F(HeldWritesTest, TheLatestStateWinsAndAFailureKeepsItsError) {
  {
    WriteLock busy(database_.path());
    handle({event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Uploading},
            event::TaskFailed{id_, "Network error: the link went away", 0}});
  }
  // The next events go after what was kept: the kept writes are tried first.
  handle({event::TaskCreated{id_}});
  EXPECT_FALSE(manager_->holds_state());
  const TaskSnapshot after = stored();
  EXPECT_EQ(row(), "Failed");
  EXPECT_EQ(after.task.status, TaskStatus::Failed);
  ASSERT_TRUE(after.task.error.has_value());
  EXPECT_EQ(after.task.error->display(), "Network error: the link went away");

  // Later events still win over what was kept before them.
  {
    WriteLock busy(database_.path());
    handle({event::TaskStatusChanged{id_, TaskStatus::Failed, TaskStatus::Queued}});
    EXPECT_TRUE(manager_->holds_state());
  }
  handle({event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Cancelled}});
  EXPECT_TRUE(manager_->write_held_state());
  EXPECT_EQ(row(), "Cancelled");
  EXPECT_EQ(stored().task.status, TaskStatus::Cancelled);
}

// A write of a task that is gone is not kept: the store did not refuse it.
TEST_F(HeldWritesTest, WritesOfADeletedTaskAreNotKept) {
  ASSERT_TRUE(manager_->delete_task(id_));
  handle({event::TaskCompleted{id_, "oss://b/remote/file.bin", 5}});
  EXPECT_FALSE(manager_->holds_state());
  EXPECT_EQ(announced(), std::vector<EventKind>{EventKind::TaskCompleted});
}

}  // namespace
}  // namespace tessora::upload
