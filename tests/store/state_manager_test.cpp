/*
 * Runs the state manager against a real temporary SQLite file. Tests plant snapshots and status
 * rows straight through the database helpers, then call the manager and compare its answers, its
 * cached system status, its event channel and its log lines with what the file holds. Tests that
 * check the cached status first run a refresh or an operation that refreshes. Time comes from a
 * manual clock shared by fixture and pool, so timestamps and uptime can be compared exactly.
 */
#include "upload/store/state_manager.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <thread>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload {
namespace {

namespace db = database;
using test::TempDatabase;

class StateManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pool must be replaced by the migrated one before the manager is built on it, since the
    // manager is given the pool at construction; that is also why manager_ is an optional.
    pool_ = database_.open(true, &clock_);
    manager_.emplace(pool_);
  }
  // Writes to storage behind the manager's back, so its cached counters do not move until
  // something refreshes them. Tasks added without advancing the clock share the same last_updated.
  TaskSnapshot add(TaskStatus status, std::uint64_t speed = 0) {
    auto s = test::make_snapshot(status);
    s.progress.speed = speed;
    s.last_updated = clock_.now();
    test::store(pool_, s);
    return s;
  }
  // Envelopes republished or broadcast since the last call.
  std::vector<UploadEventEnvelope> published() {
    // Ends as soon as nothing is waiting and so never blocks. Tests also call it with the result
    // dropped, to empty the channel before the step they measure.
    std::vector<UploadEventEnvelope> out;
    while (auto e = manager_->events().try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Members are destroyed in reverse order: the manager goes first, then the pool, then the clock
  // the pool was given a pointer to, and the database last.
  TempDatabase database_;
  test::ManualClock clock_;
  db::TaskDbPool pool_ = db::TaskDbPool::create("", {});
  std::optional<StateManager> manager_;
};

TEST_F(StateManagerTest, UnreadableSnapshotIsDeletedOnFirstReadAndItsRowStillCounts) {
  const Uuid id = Uuid::new_v4();
  // Valid JSON, but "task" is a number where an object is needed, so the text parses and still
  // gives no snapshot.
  ASSERT_TRUE(db::save_task_snapshot(pool_, id, "{\"task\":1}").has_value());
  ASSERT_TRUE(db::upsert_task_status(pool_, id, "Completed").has_value());
  log::CaptureSink logs;
  auto first = manager_->load_task_snapshot(id);
  // An unreadable snapshot is reported as success with an empty optional, not as an error.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(logs.contains("Failed to deserialize task snapshot for " + id.to_string() + ": "));
  EXPECT_EQ(database_.cli("SELECT count(*) FROM kv;"), "0\n");

  // The kv entry is gone by now, so the second read finds nothing to parse and does not log again.
  // Statistics come from the status rows, which is why the task still counts as completed.
  logs.clear();
  EXPECT_FALSE(manager_->get_task(id).has_value());
  EXPECT_FALSE(logs.contains("Failed to deserialize"));
  manager_->refresh_statistics(false);
  EXPECT_EQ(manager_->get_system_status().completed_tasks, 1u);
}

TEST_F(StateManagerTest, TasksOfAStatusNeedAUuidAStoredSnapshotAndAMatchingStoredStatus) {
  const auto good = add(TaskStatus::Uploading);
  // Its row will say Uploading while the snapshot says Queued; such a task is left out.
  auto mismatched = test::make_snapshot(TaskStatus::Queued);
  test::store(pool_, mismatched);
  ASSERT_TRUE(db::upsert_task_status(pool_, mismatched.task.id, "Uploading").has_value());
  ASSERT_TRUE(db::upsert_task_status(pool_, Uuid::new_v4(), "Uploading").has_value());  // no snapshot
  // Plain SQL is needed here because upsert_task_status takes a Uuid and could not write this id.
  database_.cli("INSERT INTO task_status VALUES ('notauuid', 'Uploading');");

  auto tasks = manager_->load_tasks_by_status(TaskStatus::Uploading);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->at(0).task.id, good.task.id);
}

TEST_F(StateManagerTest, ListingAllTasksSkipsUnreadableOnesAndCopesWithMissingTables) {
  add(TaskStatus::Queued);
  add(TaskStatus::Completed);
  const Uuid broken = Uuid::new_v4();
  ASSERT_TRUE(db::save_task_snapshot(pool_, broken, "not json").has_value());
  log::CaptureSink logs;
  EXPECT_EQ(manager_->get_all_tasks().size(), 2u);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.level == log::Level::Warn;
  EXPECT_EQ(warnings, 1u);
  // Unlike a single load, listing leaves the unreadable entry in place: two readable snapshots
  // plus the broken one make 3.
  EXPECT_EQ(database_.cli("SELECT count(*) FROM kv;"), "3\n");

  TempDatabase bare;
  StateManager without_tables(bare.open(/*migrate=*/false));
  logs.clear();
  EXPECT_TRUE(without_tables.get_all_tasks().empty());
  // Compares the whole log, so the missing tables must give this one message and no error beside
  // it.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"Database tables not yet created, returning empty task list"});
  EXPECT_TRUE(without_tables.get_tasks_by_status(TaskStatus::Queued).empty());
  EXPECT_TRUE(logs.contains(
      "Failed to get tasks by status Queued from database: Database error: Failed to get tasks by "
      "status 'Queued': "));
}

TEST_F(StateManagerTest, RefreshCountsRowsSumsUploadingSpeedsAndBroadcastsOnRequest) {
  add(TaskStatus::Uploading, 100);
  add(TaskStatus::Uploading, 250);
  add(TaskStatus::Pending, 999);  // not uploading: its speed is not counted
  add(TaskStatus::Queued);
  add(TaskStatus::Completed);
  add(TaskStatus::Failed);
  add(TaskStatus::Paused);
  add(TaskStatus::Cancelled);
  // Empties the channel, so the check after the silent refresh sees only what that refresh sent.
  published();
  clock_.advance(std::chrono::seconds(61));

  manager_->refresh_statistics(false);
  // Two uploading, Pending plus Queued as 2 pending, one completed, one failed, 100 + 250 = 350
  // for speed, and 61 seconds from the advanced clock. Paused and Cancelled tasks appear in none
  // of these figures, only in the per-status map below.
  EXPECT_EQ(manager_->get_system_status(), (SystemStatus{2, 2, 1, 1, 350, 0, 61}));
  EXPECT_TRUE(published().empty());

  manager_->refresh_statistics(true);
  const auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  // The broadcast form leaves out completed, failed and uptime, which the status's own JSON
  // carries, and adds an estimate that is null here.
  EXPECT_EQ(sent[0].event.to_json(),
            "{\"type\":\"SystemStatusUpdated\",\"data\":{\"activeTasks\":2,\"pendingTasks\":2,"
            "\"totalUploadSpeed\":350,"
            "\"memoryUsage\":0,\"estimatedRemainingTime\":null}}");
  EXPECT_EQ(manager_->get_task_statistics(), (std::map<std::string, std::uint64_t>{{"Pending", 1},
                                                                                   {"Queued", 1},
                                                                                   {"Uploading", 2},
                                                                                   {"Paused", 1},
                                                                                   {"Completed", 1},
                                                                                   {"Failed", 1},
                                                                                   {"Cancelled", 1}}));
  json::Writer w;
  manager_->get_system_status().write_json(w);
  EXPECT_EQ(
      w.str(),
      "{\"activeTasks\":2,\"pendingTasks\":2,\"completedTasks\":1,\"failedTasks\":1,\"totalUploadSpeed\":350,"
      "\"memoryUsage\":0,\"uptimeSeconds\":61}");
}

TEST_F(StateManagerTest, CopiesShareStateAndEachGetsItsOwnReceiver) {
  StateManager copy = *manager_;
  add(TaskStatus::Uploading);
  copy.refresh_statistics(true);
  EXPECT_EQ(manager_->get_system_status().active_tasks, 1u);
  // Reading the event from the original does not use it up for the copy, whose receiver still
  // holds it on the next line.
  EXPECT_EQ(published().size(), 1u);
  EXPECT_TRUE(copy.events().try_recv().has_value());
}

TEST_F(StateManagerTest, DeletingAnUnknownTaskSucceedsAndRefreshes) {
  const auto stored = add(TaskStatus::Completed);
  // An id with no snapshot and no row is not an error, and the deletion still broadcasts once.
  ASSERT_TRUE(manager_->delete_task(Uuid::new_v4()).has_value());
  EXPECT_EQ(published().size(), 1u);
  ASSERT_TRUE(manager_->delete_task(stored.task.id).has_value());
  EXPECT_EQ(database_.cli("SELECT count(*) FROM kv; SELECT count(*) FROM task_status;"), "0\n0\n");
}

TEST_F(StateManagerTest, SavingTaskStateWritesSnapshotRowAndRefreshes) {
  // Size 10 in chunks of 5 gives the 2 total chunks set below.
  auto task = UploadTask::make("/d/a.bin", "r/a.bin", 10, 5);
  task.status = TaskStatus::Queued;
  UploadProgress progress;
  progress.total_bytes = 10;
  progress.total_chunks = 2;
  ASSERT_TRUE(manager_->save_task_state(task, progress).has_value());
  auto back = manager_->get_task(task.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->task, task);
  EXPECT_EQ(back->progress, progress);
  // The caller passes no time; the manager stamps the snapshot from the clock.
  EXPECT_EQ(back->last_updated, clock_.now());
  EXPECT_EQ(manager_->get_system_status().pending_tasks, 1u);
}

TEST_F(StateManagerTest, CleanupKeepsTheNewestFinishedTasksStableOnTies) {
  // Equal times, one of each final status: the Completed one is gathered first and stays.
  std::vector<TaskSnapshot> finished;
  // Completed is stored last on purpose: gathering in insertion order would put Cancelled first
  // and keep that one instead.
  for (TaskStatus s : {TaskStatus::Cancelled, TaskStatus::Failed, TaskStatus::Completed})
    finished.push_back(add(s));
  add(TaskStatus::Uploading);
  log::CaptureSink logs;
  // The argument is how many finished tasks to keep. With three stored and three allowed, nothing
  // goes and nothing is logged.
  EXPECT_EQ(manager_->cleanup_completed_tasks(3).value(), 0u);
  EXPECT_FALSE(logs.contains("Cleaned up"));

  EXPECT_EQ(manager_->cleanup_completed_tasks(1).value(), 2u);
  EXPECT_TRUE(logs.contains("Cleaned up 2 completed tasks"));
  EXPECT_TRUE(manager_->get_task(finished[2].task.id).has_value());
  EXPECT_EQ(database_.cli("SELECT status FROM task_status ORDER BY status;"), "Completed\nUploading\n");

  // By last_updated, newest first.
  auto older = test::make_snapshot(TaskStatus::Failed);
  // Three finished tasks now: Completed at the current time, Failed an hour before, Cancelled an
  // hour after. Keeping one removes the other two.
  older.last_updated = clock_.now() - std::chrono::hours(1);
  test::store(pool_, older);
  auto newer = test::make_snapshot(TaskStatus::Cancelled);
  newer.last_updated = clock_.now() + std::chrono::hours(1);
  test::store(pool_, newer);
  EXPECT_EQ(manager_->cleanup_completed_tasks(1).value(), 2u);
  EXPECT_TRUE(manager_->get_task(newer.task.id).has_value());
  EXPECT_EQ(manager_->cleanup_completed_tasks(0).value(), 1u);
  EXPECT_EQ(database_.cli("SELECT status FROM task_status;"), "Uploading\n");
}

TEST_F(StateManagerTest, ClearingAllTasksCountsSnapshotsAndRowsAndKeepsCheckpoints) {
  const auto a = add(TaskStatus::Queued);
  add(TaskStatus::Completed);
  ASSERT_TRUE(db::kv_set(pool_, "checkpoint:" + a.task.id.to_string(), "{}").has_value());
  published();
  log::CaptureSink logs;
  // Two snapshots and two status rows make 4; the checkpoint shares the kv table under another key
  // prefix and is neither counted nor removed.
  EXPECT_EQ(manager_->clear_all_tasks().value(), 4u);
  EXPECT_TRUE(logs.contains("Cleared all 4 tasks and their status records"));
  EXPECT_EQ(database_.cli("SELECT key FROM kv;"), "checkpoint:" + a.task.id.to_string() + "\n");
  EXPECT_EQ(manager_->get_system_status().pending_tasks, 0u);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(StateManagerTest, StartRunsBothTimersAtOnce) {
  add(TaskStatus::Uploading);
  log::CaptureSink logs;
  asio::thread_pool threads(2);
  manager_->start(threads.get_executor());
  // Only an upper bound for a slow machine; the loop leaves as soon as a timer's refresh makes the
  // stored task visible.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (manager_->get_system_status().active_tasks == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // join() alone would wait for outstanding work, so stop() comes first. After the join no handler
  // can still be running while the manager is read and destroyed.
  threads.stop();
  threads.join();
  EXPECT_EQ(manager_->get_system_status().active_tasks, 1u);
  EXPECT_TRUE(logs.contains("Starting state manager"));
}

}  // namespace
}  // namespace tessora::upload
