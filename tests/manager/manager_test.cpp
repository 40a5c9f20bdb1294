#include "upload/manager/manager.hpp"

#include <gtest/gtest.h>

#include "common/upload_harness.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/sqlite_json.hpp"

namespace tessora::upload {
namespace {

using test::ManagerHarness;
using test::wait_until;

std::size_t index_of(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

TEST(ManagerStartTest, StartLogsInOrderAndRunsOneRefreshAndOneCleanUpAtOnce) {
  log::CaptureSink logs;
  ManagerHarness h;
  h.start();
  const std::vector<std::string> order = {
      "Starting upload manager",
      "Checkpoint manager initialized with database storage",
      "Starting state manager",
      "Starting task scheduler",
      "Scheduler state verification: 0 tasks total, 0 in pending queue, 0 running",
      "Upload manager started successfully"};
  const auto lines = logs.messages();
  std::size_t last = 0;
  for (const std::string& line : order) {
    const std::size_t at = index_of(lines, line);
    ASSERT_LT(at, lines.size()) << line;
    EXPECT_GE(at, last) << line;
    last = at;
  }
  // The statistics pass counts the rows; the clean-up pass reads the three finished statuses.
  EXPECT_TRUE(wait_until([&] { return logs.contains("Task count by status"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(wait_until([&] { return logs.contains("Found 0 tasks with status 'Cancelled'"); },
                         std::chrono::seconds(60)));
  // One pass of each: the next ticks are 60 s and 300 s away.
  const auto count_of = [&](std::string_view text) {
    std::size_t n = 0;
    for (const std::string& line : logs.messages()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count_of("Task count by status"), 1u);
  EXPECT_EQ(count_of("Found 0 tasks with status 'Cancelled'"), 1u);
  EXPECT_TRUE(h.manager->start());  // a second start leaves the scheduler alone
  h.shutdown();
  std::size_t starts = 0;
  for (const std::string& line : logs.messages()) starts += line == "Starting task scheduler" ? 1 : 0;
  EXPECT_EQ(starts, 1u);
}

TEST(ManagerCreateTest, InvalidConfigurationIsRefusedWithItsMessage) {
  test::TempFolder folder;
  UploadConfig config;
  config.chunk_size = 0;
  UploadRuntime runtime{
      std::make_shared<test::AcceptingSink>(), {}, {}, std::make_shared<test::ScriptedTransfer>()};
  auto made = UploadManager::create(config, test::open_task_db(folder.path() / "tasks.db"), runtime);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Unknown error: Chunk size cannot be zero");
}

TEST(ManagerCreateTest, CreatedTaskIsStoredPlannedAndQueued) {
  ManagerHarness h;
  Metadata meta{{"file_id", "f1"}};
  const Uuid id = h.create("/nowhere/big.bin", 100 * kMiB, TaskPriority::High, meta);
  auto stored = h.manager->get_task_snapshot(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->task.status, TaskStatus::Pending);
  EXPECT_EQ(stored->task.max_retries, 3u);
  EXPECT_EQ(stored->task.priority, TaskPriority::High);
  EXPECT_EQ(stored->task.metadata, meta);
  EXPECT_EQ(stored->task.chunks.size(), 13u);
  EXPECT_EQ(stored->progress.total_bytes, 100 * kMiB);
  EXPECT_EQ(stored->progress.total_chunks, 13u);
  EXPECT_EQ(h.stored_status(id), "Pending");
  // Not started: the message waits in the channel, then the task goes through.
  h.start();
  EXPECT_TRUE(h.wait_stored(id, "Completed"));
  EXPECT_TRUE(h.recorder.has(id, EventKind::TaskCreated));
}

TEST(ManagerControlTest, UnknownIdsAnswerTaskNotFoundForResumeAndRetry) {
  ManagerHarness h;
  h.start();
  const Uuid id = Uuid::new_v4();
  for (auto call : {&UploadManager::resume_task, &UploadManager::retry_task}) {
    auto r = ((*h.manager).*call)(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CommandError::Kind::TaskNotFound);
    EXPECT_EQ(r.error().display(), "Task not found: " + id.to_string());
  }
  // Pause, cancel and delete of an unknown id stay successful.
  EXPECT_TRUE(h.manager->pause_task(id));
  EXPECT_TRUE(h.manager->cancel_task(id));
  EXPECT_TRUE(h.manager->delete_task(id));
}

TEST(ManagerControlTest, ClosedChannelGivesEachOperationItsText) {
  ManagerHarness h;
  h.start();
  const Uuid id = h.create("/nowhere/a.bin", 10);
  ASSERT_TRUE(h.wait_stored(id, "Completed"));
  h.manager->stop();
  auto created = h.manager->create_task("/nowhere/b.bin", "sync/b", 10, TaskPriority::Normal, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "Upload error: Failed to add task: channel closed");
  EXPECT_EQ(h.manager->get_tasks_by_status(TaskStatus::Pending)->size(), 1u);  // the stored rows stay
  struct Case {
    std::expected<void, CommandError> (UploadManager::*call)(const Uuid&) const;
    const char* text;
  };
  for (const Case& k :
       {Case{&UploadManager::pause_task, "Upload error: Failed to pause task: channel closed"},
        Case{&UploadManager::resume_task, "Upload error: Failed to resume task: channel closed"},
        Case{&UploadManager::cancel_task, "Upload error: Failed to cancel task: channel closed"},
        Case{&UploadManager::retry_task, "Upload error: Failed to retry task: channel closed"}}) {
    auto r = ((*h.manager).*k.call)(id);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().display(), k.text);
  }
  const std::vector<Uuid> many = {id, id, Uuid::new_v4()};
  const auto paused = h.manager->pause_tasks(many);
  ASSERT_EQ(paused.size(), many.size());
  for (const auto& r : paused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Upload error: Failed to pause task: channel closed");
  }
}

TEST(ManagerListenerTest, OnlyTaskCompletedRemovesTheCheckpoint) {
  ManagerHarness h;
  h.start();
  const Uuid kept = Uuid::new_v4();
  const Uuid removed = Uuid::new_v4();
  for (const Uuid& id : {kept, removed}) {
    CheckpointInfo c;
    c.task_id = id;
    ASSERT_TRUE(h.manager->checkpoint_manager()->save(c));
  }
  event::RetryTaskCompleted retried{kept};
  h.manager->event_bus()->emit(retried);
  h.manager->event_bus()->emit(event::TaskCompleted{removed, "sync/x", 1});
  EXPECT_TRUE(wait_until([&] { return !h.manager->load_checkpoint(removed).value(); }));
  EXPECT_TRUE(h.manager->load_checkpoint(kept).value());
}

TEST(ManagerRestoreTest, PausedRowsBecomeSchedulerTasksOrAreSkippedWithTheirReason) {
  test::TempFolder folder;
  const auto db_file = folder.path() / "tasks.db";
  const std::string file = folder.file("kept.bin", 10);
  Uuid kept_id;
  Uuid gone_id;
  Uuid nul_id;
  Uuid uploading_id;
  {
    auto pool = test::open_task_db(db_file);
    StateManager store(pool);
    auto put = [&](const std::string& path, TaskStatus status) {
      UploadTask t = UploadTask::make(path, "sync/x", 10, 8 * kMiB);
      t.status = status;
      EXPECT_TRUE(store.save_task_state(t, {}));
      EXPECT_TRUE(database::upsert_task_status(pool, t.id, "Paused"));
      return t.id;
    };
    kept_id = put(file, TaskStatus::Paused);
    gone_id = put((folder.path() / "gone.bin").string(), TaskStatus::Paused);
    nul_id = put(file + std::string(1, '\0') + "x", TaskStatus::Paused);  // would name kept.bin
    uploading_id = put(file, TaskStatus::Uploading);
    ASSERT_TRUE(database::kv_set(pool, "upload:" + Uuid::new_v4().to_string(), "{broken"));
  }
  log::CaptureSink logs;
  ManagerHarness h({}, true, &db_file);
  EXPECT_TRUE(
      logs.contains("Task " + uploading_id.to_string() + " is not in Paused status, skipping restoration"));
  EXPECT_TRUE(logs.contains("File for task " + gone_id.to_string() + " no longer exists at "));
  EXPECT_TRUE(logs.contains("File for task " + nul_id.to_string() + " no longer exists at "));
  EXPECT_TRUE(logs.contains("Loaded 1 paused tasks for scheduler initialization"));
  EXPECT_TRUE(logs.contains("TaskScheduler initialized with 1 validated paused tasks"));
  h.start();
  EXPECT_EQ(h.scheduler_status(kept_id), TaskStatus::Paused);
  EXPECT_EQ(h.scheduler_status(gone_id), std::nullopt);
  EXPECT_EQ(h.scheduler_status(nul_id), std::nullopt);
  EXPECT_FALSE(logs.contains("CRITICAL"));
}

// A run that starts multipart upload "up-1", stores its first part and then waits for its stop.
std::expected<UploadTask, CommandError> upload_first_part_then_wait(UploadTask task,
                                                                    std::shared_ptr<RunContext> run) {
  run->emit(event::MultipartUploadInitiated{task.id, "up-1"});
  run->emit(event::ChunkUploadCompleted{task.id, 0, "etag-0"});
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, run->stop_token(), [] { return false; });
  return std::unexpected(CommandError::upload("stopped"));
}

// Starts `h` with upload_first_part_then_wait and creates the task of `file`; yields its id once the
// checkpoint lists the first part of "up-1" and the stored status reads Uploading, none otherwise.
std::optional<Uuid> start_with_first_part_stored(ManagerHarness& h, const std::string& file) {
  h.transfer->set_script(upload_first_part_then_wait);
  h.start();
  const Uuid id = h.create(file, 20 * kMiB);
  const bool stored = wait_until([&] {
    auto c = h.manager->load_checkpoint(id).value();
    return c && c->upload_id == "up-1" && c->completed_chunks.size() == 1;
  });
  if (!stored || !h.wait_stored(id, "Uploading")) return std::nullopt;
  return id;
}

// A run of upload "up-1" that sends the parts not yet completed (noted in `sent`) and completes.
auto send_missing_parts(std::mutex& sent_mutex, std::vector<std::uint64_t>& sent) {
  return [&](UploadTask task, std::shared_ptr<RunContext> run) {
    EXPECT_EQ(task.upload_id, "up-1");
    for (const ChunkInfo& chunk : task.chunks) {
      if (chunk.status == ChunkStatus::Completed) continue;
      {
        std::lock_guard lock(sent_mutex);
        sent.push_back(chunk.index);
      }
      run->emit(event::ChunkUploadCompleted{task.id, chunk.index, "etag-" + std::to_string(chunk.index)});
    }
    run->emit(event::TaskCompleted{task.id, "etag-all", 1});
    return test::ScriptedTransfer::succeed(std::move(task));
  };
}

// A task paused in one run of the program, then the process stops, the start-up pass marks it Failed, and
// a new manager retries it: only the parts missing from the checkpoint go up, under the same upload id.
// A task the user paused stays Paused across a restart, and Resume sends only its missing parts.
TEST(ManagerRestartTest, APausedTaskStaysPausedAcrossARestartAndResumeContinuesFromTheCheckpoint) {
  test::TempFolder folder;
  const auto db_file = folder.path() / "tasks.db";
  const std::string file = folder.file("video.bin", 20 * kMiB);
  Uuid id;
  {
    ManagerHarness first({}, true, &db_file);
    auto started = start_with_first_part_stored(first, file);
    ASSERT_TRUE(started);
    id = *started;
    ASSERT_TRUE(first.manager->pause_task(id));
    ASSERT_TRUE(first.wait_stored(id, "Paused"));
    // The scheduler writes its pause checkpoint after the status events, so the stored status can come
    // first: wait for the checkpoint itself. It keeps the upload id and the stored part.
    EXPECT_TRUE(wait_until([&] {
      auto c = first.manager->load_checkpoint(id).value();
      return c && c->upload_id == "up-1" && c->completed_chunks.size() == 1;
    })) << "the pause checkpoint lost the upload id or the stored part";
    first.shutdown();
  }
  ASSERT_TRUE(database::cleanup_incomplete_tasks_on_startup(test::open_task_db(db_file)));

  ManagerHarness second({}, true, &db_file);
  std::mutex sent_mutex;
  std::vector<std::uint64_t> sent;
  second.transfer->set_script(send_missing_parts(sent_mutex, sent));
  second.start();
  auto before = second.manager->get_task(id);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, TaskStatus::Paused);
  EXPECT_FALSE(before->error.has_value());
  ASSERT_TRUE(second.manager->resume_task(id));
  ASSERT_TRUE(wait_until([&] { return second.recorder.has(id, EventKind::TaskCompleted); }));
  std::lock_guard lock(sent_mutex);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(second.wait_stored(id, "Completed"));
}

// An upload under way when the process ended (a crash leaves its row "Uploading", a quit's exit pass
// "Paused"; the snapshot reads "Uploading" either way) goes on at the next start without a command: only the
// parts missing from the checkpoint go up, under the same upload id.
TEST(ManagerRestartTest, AnUploadCutUnderWayGoesOnAtTheNextStartFromItsCheckpoint) {
  for (const std::string row : {"Uploading", "Paused"}) {
    SCOPED_TRACE(row);
    test::TempFolder folder;
    const auto db_file = folder.path() / "tasks.db";
    const std::string file = folder.file("video.bin", 20 * kMiB);
    Uuid id;
    {
      ManagerHarness first({}, true, &db_file);
      auto started = start_with_first_part_stored(first, file);
      ASSERT_TRUE(started);
      id = *started;
      first.shutdown();
    }
    {
      // What the end of the process leaves, whatever the harness's shutdown wrote.
      auto pool = test::open_task_db(db_file);
      ASSERT_TRUE(database::patch_snapshot_status(pool, id, TaskStatus::Uploading));
      ASSERT_TRUE(database::upsert_task_status(pool, id, row));
      ASSERT_TRUE(database::cleanup_incomplete_tasks_on_startup(pool));
    }
    ManagerHarness second({}, true, &db_file);
    std::mutex sent_mutex;
    std::vector<std::uint64_t> sent;
    second.transfer->set_script(send_missing_parts(sent_mutex, sent));
    second.start();
    EXPECT_TRUE(second.wait_stored(id, "Completed"));
    std::lock_guard lock(sent_mutex);
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2}));
  }
}

// Stores a task as an earlier run of the program left it: its snapshot reads `status`, its row `row`.
Uuid store_left_task(const database::TaskDbPool& pool, const std::string& name, TaskStatus status,
                     TaskPriority priority, UtcTime created, const std::string& row) {
  UploadTask t = UploadTask::make("/nowhere/" + name, "sync/" + name, 10, 8 * kMiB);
  t.status = status;
  t.priority = priority;
  t.created_at = created;
  EXPECT_TRUE(StateManager(pool).save_task_state(t, {}));
  EXPECT_TRUE(database::upsert_task_status(pool, t.id, row));
  return t.id;
}

// Tasks that waited to run when the last run ended (a quit, a crash) run at the next start by themselves,
// by priority and then in the order they were created; finished ones are not run again.
TEST(ManagerRestartTest, WaitingRowsRunAgainByPriorityThenCreationOrder) {
  test::TempFolder folder;
  const auto db_file = folder.path() / "tasks.db";
  const UtcTime t0 = support::now_utc();
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  std::vector<Uuid> expected_order;
  Uuid done;
  Uuid half_done;
  {
    auto pool = test::open_task_db(db_file);
    const Uuid low = store_left_task(pool, "low", TaskStatus::Pending, TaskPriority::Low, at(0), "Pending");
    const Uuid newer =
        store_left_task(pool, "newer", TaskStatus::Pending, TaskPriority::Normal, at(3), "Pending");
    const Uuid older =
        store_left_task(pool, "older", TaskStatus::Queued, TaskPriority::Normal, at(1), "Queued");
    const Uuid high =
        store_left_task(pool, "high", TaskStatus::Pending, TaskPriority::High, at(4), "Pending");
    done = store_left_task(pool, "done", TaskStatus::Completed, TaskPriority::Urgent, at(0), "Completed");
    // A resumed task whose stored parts say done but whose upload has no checkpoint behind it.
    UploadTask resumed = UploadTask::make("/nowhere/resumed", "sync/resumed", 20 * kMiB, 8 * kMiB);
    resumed.status = TaskStatus::Queued;
    resumed.priority = TaskPriority::Low;
    resumed.created_at = at(5);
    resumed.upload_id = "up-old";
    resumed.chunks[0].status = ChunkStatus::Completed;
    resumed.chunks[0].etag = "etag-old";
    ASSERT_TRUE(StateManager(pool).save_task_state(resumed, {}));
    half_done = resumed.id;
    expected_order = {high, older, newer, low, half_done};
  }
  UploadConfig one_at_a_time;
  one_at_a_time.max_concurrent_uploads = 1;
  log::CaptureSink logs;
  ManagerHarness h(one_at_a_time, true, &db_file);
  EXPECT_TRUE(logs.contains("Loaded 5 waiting tasks for scheduler initialization"));
  h.start();
  for (const Uuid& id : expected_order) EXPECT_TRUE(h.wait_stored(id, "Completed")) << id.to_string();
  const std::vector<UploadTask> received = h.transfer->received();
  std::vector<Uuid> order;
  for (const UploadTask& t : received) order.push_back(t.id);
  EXPECT_EQ(order, expected_order);
  ASSERT_FALSE(received.empty());
  const UploadTask& last = received.back();
  EXPECT_EQ(last.upload_id, std::nullopt);
  EXPECT_EQ(last.chunks[0].status, ChunkStatus::Pending);
  EXPECT_EQ(h.stored_status(done), "Completed");
  EXPECT_FALSE(logs.contains("unexpected status"));
}

// A stored task that waits to run but that the scheduler does not hold (stored behind its back) is queued
// by a resume or a retry instead of being answered with success and left waiting.
TEST(ManagerRestartTest, ResumeOrRetryOfAWaitingTaskTheSchedulerDoesNotHoldRunsIt) {
  ManagerHarness h;
  h.start();
  const UtcTime now = support::now_utc();
  const Uuid resumed =
      store_left_task(h.pool, "resumed", TaskStatus::Pending, TaskPriority::Normal, now, "Pending");
  const Uuid retried =
      store_left_task(h.pool, "retried", TaskStatus::Queued, TaskPriority::Normal, now, "Queued");
  ASSERT_TRUE(h.manager->resume_task(resumed));
  ASSERT_TRUE(h.manager->retry_task(retried));
  EXPECT_TRUE(h.wait_stored(resumed, "Completed"));
  EXPECT_TRUE(h.wait_stored(retried, "Completed"));
  EXPECT_EQ(h.transfer->received().size(), 2u);
}

}  // namespace
}  // namespace tessora::upload
