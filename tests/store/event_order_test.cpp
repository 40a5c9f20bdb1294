// The bus's consumers together: events of one task emitted with random gaps while deliveries sleep at random
// must leave the store consistent, whatever the timing.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <random>
#include <thread>

#include "store/scripted_sink.hpp"
#include "store/store_fixture.hpp"
#include "upload/store/event_delivery.hpp"
#include "upload/store/state_manager.hpp"
#include "upload/store/system_status_report.hpp"
#include "upload/task/event_bus.hpp"

namespace tessora::upload {
namespace {

using test::TempDatabase;

// Runs the three bus consumers on one thread pool against one temporary database. The frontend
// delivery and the status report share a sink, while the status report and the state handler share
// a state manager, so their work can interleave as the scheduler likes.
class StoreEventOrderConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = database_.open();
    manager_ = std::make_shared<StateManager>(pool_);
    // Up to 2 ms of delay against gaps below 1.5 ms lets a delivery still be running when the next
    // event is emitted.
    sink_->jitter(std::chrono::microseconds(2000));
  }

  // Emits `events` on a bus wired like the upload manager's, with random gaps, and waits for every consumer.
  void run(const std::vector<std::vector<UploadEvent>>& sequences) {
    asio::thread_pool threads(4);
    EventBus bus;
    bus.subscribe(spawn_frontend_emit(sink_, threads.get_executor()));
    bus.subscribe(spawn_system_status_update(sink_, manager_, threads.get_executor()));
    bus.subscribe(spawn_state_manager_handler(*manager_, threads.get_executor()));
    // The fixed seed repeats the same gaps in every run; thread scheduling still varies.
    std::minstd_rand random(7);
    std::vector<std::thread> emitters;
    for (const auto& sequence : sequences) {
      // The sequence is copied into the thread, but the bus is held by reference, which works
      // because run() joins the emitters before the bus goes away. Each thread gets a generator of
      // its own, seeded here, since one generator must not be shared between threads.
      emitters.emplace_back([&bus, sequence, seed = random()]() {
        std::minstd_rand gaps(seed);
        for (const UploadEvent& e : sequence) {
          // One thread emits the whole sequence, so a task's events enter the bus in order; only
          // different tasks interleave.
          bus.emit(e);
          std::this_thread::sleep_for(std::chrono::microseconds(gaps() % 1500));
        }
      });
    }
    // Emitters go first because they still hand work to the pool; joining the pool then waits
    // until that work is done.
    for (auto& t : emitters) t.join();
    threads.join();
  }

  // Reads the stored JSON through SQL instead of the manager, so the checks see what was really
  // written. The result ends in a newline, which the expected strings include.
  std::string cli_field(const Uuid& id, const std::string& expr) {
    return database_.cli("SELECT " + expr + " FROM kv WHERE key = 'upload:" + id.to_string() + "';");
  }

  // Declared first so that it is destroyed last, after the pool and the manager that use its file.
  TempDatabase database_;
  // Only an initial value; SetUp replaces it with a pool on the temporary database.
  database::TaskDbPool pool_ = database::TaskDbPool::create("", {});
  std::shared_ptr<StateManager> manager_;
  std::shared_ptr<test::ScriptedSink> sink_ = std::make_shared<test::ScriptedSink>();
};

TEST_F(StoreEventOrderConcurrencyTest, OnePartUploadEndsCompletedInRowAndSnapshot) {
  std::vector<TaskSnapshot> tasks;
  std::vector<std::vector<UploadEvent>> sequences;
  for (int i = 0; i < 6; ++i) {
    // 5 bytes in parts of 5 make a single part, so one ChunkUploadCompleted for index 0 finishes
    // the file.
    tasks.push_back(test::make_snapshot(TaskStatus::Queued, 5, 5));
    test::store(pool_, tasks.back());
    const Uuid id = tasks.back().task.id;
    UploadProgress done;
    done.uploaded_bytes = done.total_bytes = 5;
    done.percentage = 100;
    done.completed_chunks = done.total_chunks = 1;
    sequences.push_back({event::TaskCreated{id, "/data/file.bin", "remote/file.bin", 5},
                         event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Uploading},
                         event::ChunkUploadCompleted{id, 0, std::optional<std::string>("\"e1\"")},
                         event::ProgressUpdated{id, done},
                         event::TaskCompleted{id, "https://bucket/remote", 12}});
  }
  run(sequences);

  for (const TaskSnapshot& t : tasks) {
    const Uuid& id = t.task.id;
    EXPECT_EQ(database_.cli("SELECT status FROM task_status WHERE task_id = '" + id.to_string() + "';"),
              "Completed\n");
    EXPECT_EQ(cli_field(id, "json_extract(value, '$.task.status')"), "Completed\n");
    // LIKE gives 1 on a match and NULL for a missing stamp, so an absent started_at fails here as
    // well.
    EXPECT_EQ(cli_field(id, "json_extract(value, '$.task.started_at') LIKE '%+00:00'"), "1\n");
    EXPECT_EQ(cli_field(id, "json_extract(value, '$.task.completed_at') LIKE '%+00:00'"), "1\n");
    EXPECT_EQ(cli_field(id, "json_extract(value, '$.task.chunks[0].etag')"), "\"e1\"\n");
    // Looks at the raw text: the quotes belong to the ETag and must be stored escaped, as
    // "etag":"\"e1\"", with no space after the colon.
    EXPECT_EQ(cli_field(id, "instr(value, '\"etag\":\"\\\"e1\\\"\"') > 0"), "1\n");
    auto snapshot = manager_->get_task(id);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->task.status, TaskStatus::Completed);
    ASSERT_TRUE(snapshot->task.started_at && snapshot->task.completed_at);
    // Less-or-equal, because both stamps may fall on the same clock reading.
    EXPECT_LE(*snapshot->task.started_at, *snapshot->task.completed_at);
    EXPECT_EQ(snapshot->progress.percentage, 100.0);
  }
  // Every envelope reached the interface and each completion sent one report.
  std::size_t upload_events = 0;
  for (const auto& call : sink_->calls())
    upload_events += call.payload.find("SystemStatusUpdated") == std::string::npos;
  // 6 tasks with 5 events each give at least 30 calls once the status reports are left out.
  EXPECT_GE(upload_events, 6u * 5u);
}

TEST_F(StoreEventOrderConcurrencyTest, FailedUploadLeavesAReadableSnapshotWithItsError) {
  // 10 bytes in parts of 5 make two parts; only part 0 completes, so the task fails halfway.
  auto t = test::make_snapshot(TaskStatus::Queued, 10, 5);
  test::store(pool_, t);
  const Uuid id = t.task.id;
  run({{event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Uploading},
        event::ChunkUploadCompleted{id, 0, std::optional<std::string>("e0")},
        event::TaskFailed{id, "Network error: connection reset by peer", 3}}});
  auto snapshot = manager_->get_task(id);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->task.status, TaskStatus::Failed);
  ASSERT_TRUE(snapshot->task.error.has_value());
  // The event's text is split for storage into the type Network and the bare message, and
  // display() joins them again. The query below checks the two stored halves.
  EXPECT_EQ(snapshot->task.error->display(), "Network error: connection reset by peer");
  EXPECT_EQ(
      cli_field(
          id,
          "json_extract(value, '$.task.error.type') || '|' || json_extract(value, '$.task.error.message')"),
      "Network|connection reset by peer\n");
  // No WHERE is needed: this database holds a single task.
  EXPECT_EQ(database_.cli("SELECT status FROM task_status;"), "Failed\n");
}

}  // namespace
}  // namespace tessora::upload
