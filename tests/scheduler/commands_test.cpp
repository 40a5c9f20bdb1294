#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "common/upload_harness.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "upload/scheduler/scheduler.hpp"

namespace tessora::upload {
namespace {

using test::ManagerHarness;
using test::wait_until;

std::expected<UploadTask, CommandError> stopped() {
  return std::unexpected(CommandError::upload("stopped"));
}

// Blocks the run until it is stopped.
std::expected<UploadTask, CommandError> hold(UploadTask, std::shared_ptr<RunContext> run) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, run->stop_token(), [] { return false; });
  return stopped();
}

// The events of `id` from its TaskCreated / restoration on, without the run's own.
std::vector<EventKind> resume_kinds(const test::BusRecorder& recorder, const Uuid& id) {
  std::vector<EventKind> kinds;
  for (EventKind k : recorder.kinds_of(id)) {
    kinds.push_back(k);
    if (k == EventKind::TaskResumed) break;
  }
  return kinds;
}

// A paused task of a 40 MiB file (5 parts), stored before the manager starts, so the scheduler restores it.
struct PausedTaskSetup {
  test::TempFolder folder;
  std::filesystem::path db_file = folder.path() / "tasks.db";
  std::string file = folder.file("movie.bin", 40 * kMiB, "original");
  UploadTask task;

  PausedTaskSetup() {
    auto pool = test::open_task_db(db_file);
    task = UploadTask::make(file, "sync/movie.bin", 40 * kMiB, 8 * kMiB);
    task.status = TaskStatus::Paused;
    task.upload_id = "up-old";
    StateManager store(pool);
    EXPECT_TRUE(store.save_task_state(task, {}));
  }
  CheckpointInfo checkpoint(std::optional<std::string> md5,
                            std::optional<std::string> upload_id = std::string("up-9")) const {
    UploadTask done = task;
    for (int i = 0; i < 2; ++i) {
      done.chunks[i].status = ChunkStatus::Completed;
      done.chunks[i].etag = "etag-" + std::to_string(i);
    }
    CheckpointInfo c = CheckpointInfo::from_task(done, std::move(upload_id));
    c.file_md5 = std::move(md5);
    return c;
  }
};

TEST(SchedulerResumeTest, EachCheckpointOutcomeGivesItsEventsAndLogLines) {
  enum class Store { Valid, ValidWithoutUploadId, ChangedFile, None, Unreadable };
  struct Case {
    const char* what;
    Store store;
    bool through_manager;
    std::vector<EventKind> events;
    std::vector<std::string> lines;  // "{id}" stands for the task id
    bool parts_kept;
  };
  using K = EventKind;
  const Case cases[] = {
      {"valid checkpoint",
       Store::Valid,
       true,
       {K::ProgressUpdated, K::TaskStatusChanged, K::TaskResumed},
       {"Found valid checkpoint for task: {id}, resuming from 40%",
        "Found valid checkpoint for task {id}, resuming from 40%"},
       true},
      {"file changed since the checkpoint",
       Store::ChangedFile,
       true,
       {K::ProgressUpdated, K::TaskStatusChanged, K::TaskResumed},
       {"Invalid checkpoint found for task: {id}, will restart upload",
        "No checkpoint found for task {id}, will start from beginning"},
       false},
      {"no checkpoint",
       Store::None,
       true,
       {K::ProgressUpdated, K::TaskStatusChanged, K::TaskResumed},
       {"No checkpoint found for task {id}, will start from beginning"},
       false},
      {"invalid checkpoint reaching the scheduler",
       Store::ChangedFile,
       false,
       {K::ProgressReset, K::ProgressUpdated, K::TaskStatusChanged, K::TaskResumed},
       {"Invalid checkpoint found for task {id} (was at 40.00%), will restart upload. Reason: file modified "
        "or "
        "checkpoint corrupted",
        "Task {id} progress reset to 0% due to invalid checkpoint"},
       false},
      {"checkpoint that cannot be loaded",
       Store::Unreadable,
       false,
       {K::ProgressUpdated, K::TaskStatusChanged, K::TaskResumed},
       {"Failed to load checkpoint for task {id}: Upload error: Failed to load checkpoint: Database error: "},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PausedTaskSetup setup;
    const std::string id = setup.task.id.to_string();
    log::CaptureSink logs;
    ManagerHarness h({}, true, &setup.db_file);
    h.transfer->set_script(hold);
    h.start();
    switch (k.store) {
      case Store::Valid:
        ASSERT_TRUE(
            h.manager->checkpoint_manager()->save(setup.checkpoint(*support::md5_file_hex(setup.file))));
        break;
      case Store::ValidWithoutUploadId:
        ASSERT_TRUE(h.manager->checkpoint_manager()->save(setup.checkpoint(std::nullopt, std::nullopt)));
        break;
      case Store::ChangedFile:
        ASSERT_TRUE(
            h.manager->checkpoint_manager()->save(setup.checkpoint(support::md5_hex("something else"))));
        break;
      case Store::None:
        break;
      case Store::Unreadable: {
        auto lease = h.pool.acquire();
        auto st = (*lease)->prepare(
            "INSERT INTO kv (key, value, created_at, updated_at) VALUES (?1, X'01', '', '')");
        st->bind(1, checkpoint_key(setup.task.id));
        ASSERT_TRUE(st->execute());
        break;
      }
    }
    if (k.through_manager) {
      ASSERT_TRUE(h.manager->resume_task(setup.task.id));
    } else {
      ASSERT_TRUE(h.manager->scheduler().send(command::Resume{setup.task.id}));
    }
    ASSERT_TRUE(wait_until([&] { return h.recorder.has(setup.task.id, EventKind::TaskResumed); }));
    EXPECT_EQ(resume_kinds(h.recorder, setup.task.id), k.events);
    for (std::string line : k.lines) {
      line.replace(line.find("{id}"), 4, id);
      EXPECT_TRUE(logs.contains(line)) << line;
    }
    ASSERT_TRUE(wait_until([&] { return !h.transfer->received().empty(); }));
    const UploadTask run = h.transfer->received().front();
    if (k.parts_kept) {
      EXPECT_EQ(run.upload_id, "up-9");
      EXPECT_EQ(run.chunks[1].status, ChunkStatus::Completed);
      EXPECT_EQ(run.chunks[1].etag, "etag-1");
      const auto events = h.recorder.of(setup.task.id);
      const auto* progress = events[0].get_if<event::ProgressUpdated>();
      ASSERT_NE(progress, nullptr);
      EXPECT_EQ(progress->progress.uploaded_bytes, 16 * kMiB);
      EXPECT_EQ(progress->progress.percentage, 40.0);
      EXPECT_EQ(progress->progress.completed_chunks, 2u);
      EXPECT_EQ(progress->progress.total_chunks, 5u);
    } else {
      for (const ChunkInfo& c : run.chunks) EXPECT_NE(c.status, ChunkStatus::Completed);
      if (k.store == Store::ValidWithoutUploadId) {
        EXPECT_FALSE(run.upload_id);
      }
    }
  }
}

TEST(SchedulerResumeTest, ManagerAnswersTheLoadErrorAndSendsNothing) {
  PausedTaskSetup setup;
  ManagerHarness h({}, true, &setup.db_file);
  h.start();
  {
    auto lease = h.pool.acquire();
    auto st =
        (*lease)->prepare("INSERT INTO kv (key, value, created_at, updated_at) VALUES (?1, X'01', '', '')");
    st->bind(1, checkpoint_key(setup.task.id));
    ASSERT_TRUE(st->execute());
  }
  auto r = h.manager->resume_task(setup.task.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_EQ(h.scheduler_status(setup.task.id), TaskStatus::Paused);
}

TEST(SchedulerRetryTest, FailedTaskIsRetriedThreeTimesThenRefused) {
  log::CaptureSink logs;
  ManagerHarness h;
  h.transfer->set_script(
      [](UploadTask, std::shared_ptr<RunContext>) -> std::expected<UploadTask, CommandError> {
        return std::unexpected(CommandError::network("boom"));
      });
  h.start();
  const Uuid id = h.create("/nowhere/f.bin", 10, TaskPriority::Normal, Metadata{{"file_id", "F"}});
  ASSERT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::TaskFailed); }));
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(h.manager->retry_task(id));
    ASSERT_TRUE(wait_until([&] { return h.recorder.count(id, EventKind::RetryTaskFailed) == attempt; }));
    // The scheduler logs the line after it queued the run, so the run can fail first.
    EXPECT_TRUE(wait_until([&] {
      return logs.contains(fmt::format("Task {} queued for retry (attempt {})", id.to_string(), attempt));
    }));
  }
  ASSERT_TRUE(h.manager->retry_task(id));                 // queued, then refused by the scheduler
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Failed);  // answered after the Retry was handled
  EXPECT_FALSE(logs.contains(fmt::format("Task {} queued for retry (attempt 4)", id.to_string())));
  std::vector<std::uint32_t> counts;
  for (const UploadEvent& e : h.recorder.of(id)) {
    if (const auto* f = e.get_if<event::RetryTaskFailed>()) {
      counts.push_back(f->retry_count);
      EXPECT_EQ(f->file_id, "F");
      EXPECT_EQ(f->error, "Network error: boom");
    }
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(SchedulerControlTest, CancelEndsTheRunAndALatePartHookNeverBringsTheCheckpointBack) {
  ManagerHarness h;
  h.transfer->set_script([](UploadTask task, std::shared_ptr<RunContext> run) {
    run->emit(event::MultipartUploadInitiated{task.id, "up-1"});
    return hold(std::move(task), run);
  });
  h.start();
  const Uuid id = h.create("/nowhere/c.bin", 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.manager->load_checkpoint(id).value().has_value(); }));
  ASSERT_TRUE(h.manager->cancel_task(id));
  ASSERT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::TaskCancelled); }));
  ASSERT_TRUE(wait_until([&] { return h.transfer->in_flight() == 0; }));
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Cancelled);  // answered once the Cancel was fully handled
  EXPECT_FALSE(h.manager->load_checkpoint(id).value());
  h.manager->scheduler().handle_chunk_completed(id, 0, "late");
  h.manager->scheduler().save_checkpoint_after_init(id, "up-late");
  EXPECT_FALSE(h.manager->load_checkpoint(id).value());
  EXPECT_FALSE(h.recorder.has(id, EventKind::TaskFailed));
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Cancelled);
}

TEST(SchedulerControlTest, AbortedUploadIdIsForgottenWithItsParts) {
  log::CaptureSink logs;
  ManagerHarness h;
  h.transfer->set_script(
      [&logs](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (!task.upload_id) {
          run->emit(event::MultipartUploadInitiated{task.id, "up-dead"});
          run->emit(event::ChunkUploadCompleted{task.id, 0, "etag-0"});
          // Both hooks (they run on the workers, in either order) have saved their checkpoint before the
          // store answers the failure.
          const std::string id = task.id.to_string();
          EXPECT_TRUE(wait_until([&] {
            return logs.contains("Saved checkpoint with upload_id for task " + id) &&
                   logs.contains("Saved checkpoint after chunk 0 completion for task " + id);
          }));
          run->upload_aborted("up-dead");
          return std::unexpected(CommandError::upload("Incomplete upload: expected 5 chunks, got 1"));
        }
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  h.start();
  const Uuid id = h.create("/nowhere/d.bin", 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::TaskFailed); }));
  EXPECT_FALSE(h.manager->load_checkpoint(id).value());
  ASSERT_TRUE(h.manager->retry_task(id));
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 2; }));
  const UploadTask second = h.transfer->received()[1];
  EXPECT_FALSE(second.upload_id);
  for (const ChunkInfo& c : second.chunks) EXPECT_EQ(c.status, ChunkStatus::Pending);
}

}  // namespace
}  // namespace tessora::upload

namespace tessora::upload {
namespace {

TEST(SchedulerControlTest, RefusedCheckpointWriteStopsTheManagersPauseButNotTheSchedulers) {
  log::CaptureSink logs;
  ManagerHarness h;
  h.transfer->set_script(hold);
  h.start();
  const Uuid id = h.create("/nowhere/p.bin", 40 * kMiB);
  ASSERT_TRUE(h.wait_stored(id, "Uploading"));
  {
    auto lease = h.pool.acquire();
    ASSERT_TRUE((*lease)->execute_script(
        "CREATE TRIGGER refuse_checkpoints BEFORE INSERT ON kv WHEN NEW.key LIKE 'checkpoint:%' "
        "BEGIN SELECT RAISE(ABORT, 'checkpoint writes refused'); END;"));
  }
  auto refused = h.manager->pause_task(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Database);
  EXPECT_NE(refused.error().message().find("Failed to set key 'checkpoint:" + id.to_string() + "'"),
            std::string::npos);
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Uploading);  // nothing was sent

  ASSERT_TRUE(h.manager->scheduler().send(command::Pause{id}));
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Paused);
  EXPECT_TRUE(logs.contains("Failed to save checkpoint for task " + id.to_string() +
                            ": Upload error: Failed to save checkpoint: Database error: "));
  EXPECT_TRUE(h.recorder.has(id, EventKind::TaskPaused));
}

}  // namespace
}  // namespace tessora::upload

namespace tessora::upload {
namespace {

TEST(SchedulerControlTest, MessagesThatDoNotFitTheStatusChangeNothing) {
  log::CaptureSink logs;
  ManagerHarness h;
  h.start();
  const Uuid id = h.create("/nowhere/done.bin", 10);
  ASSERT_TRUE(h.wait_stored(id, "Completed"));
  // The row is written before the completion is announced; count from the announcement on.
  ASSERT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::TaskCompleted); }));
  ASSERT_EQ(h.scheduler_status(id), TaskStatus::Completed);
  const std::size_t before = h.recorder.of(id).size();
  const TaskScheduler& s = h.manager->scheduler();
  ASSERT_TRUE(s.send(command::Pause{id}));
  ASSERT_TRUE(s.send(command::Resume{id}));
  ASSERT_TRUE(s.send(command::Retry{id, std::nullopt}));
  ASSERT_TRUE(s.send(command::UpdateConfig{UploadConfig{}}));
  EXPECT_EQ(h.scheduler_status(id), TaskStatus::Completed);
  EXPECT_EQ(h.recorder.of(id).size(), before);
  EXPECT_TRUE(logs.contains("Scheduler configuration updated"));

  // Cancel takes any status, also a finished one, and announces it every time.
  for (TaskStatus old : {TaskStatus::Completed, TaskStatus::Cancelled}) {
    ASSERT_TRUE(s.send(command::Cancel{id}));
    EXPECT_EQ(h.scheduler_status(id), TaskStatus::Cancelled);
    const auto events = h.recorder.of(id);
    const auto* changed = events[events.size() - 2].get_if<event::TaskStatusChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->old_status, old);
    const auto* cancelled = events.back().get_if<event::TaskCancelled>();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->reason, "User cancelled");
  }

  auto all = std::make_shared<std::promise<std::vector<UploadTask>>>();
  auto listed = all->get_future();
  ASSERT_TRUE(s.send(command::GetAllTasks{all}));
  EXPECT_EQ(listed.get().size(), 1u);
  ASSERT_TRUE(s.send(command::Delete{id}));
  EXPECT_EQ(h.scheduler_status(id), std::nullopt);
  EXPECT_TRUE(logs.contains("Task " + id.to_string() + " deleted and checkpoint cleaned"));

  // After Shutdown the channel still takes messages, which are never handled.
  ASSERT_TRUE(s.send(command::Shutdown{}));
  auto reply = std::make_shared<std::promise<std::optional<TaskStatus>>>();
  auto answer = reply->get_future();
  ASSERT_TRUE(s.send(command::GetStatus{id, reply}));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(logs.contains("Received shutdown command"));
}

}  // namespace
}  // namespace tessora::upload

namespace tessora::upload {
namespace {

TEST(SchedulerControlTest, CancelAbortsTheOpenUploadOnceNoRunIsLeftAndPauseKeepsIt) {
  std::mutex mutex;
  std::set<std::string> returned;               // keys of the runs that returned after a stop
  std::set<std::string> aborted_before_return;  // keys already aborted while their run was still on
  ManagerHarness h;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (task.upload_id) return test::ScriptedTransfer::succeed(std::move(task));  // a resumed run
        run->emit(event::MultipartUploadInitiated{task.id, "up-" + task.remote_path});
        run->emit(event::ChunkUploadCompleted{task.id, 0, std::string("etag-0")});
        (void)hold(task, run);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a part under way ends
        std::lock_guard lock(mutex);
        for (const auto& a : h.transfer->aborted())
          if (a.key == task.remote_path) aborted_before_return.insert(a.key);
        returned.insert(task.remote_path);
        return stopped();
      });
  h.start();
  const auto has_returned = [&](const Uuid& id) {
    std::lock_guard lock(mutex);
    return returned.contains(h.manager->get_task(id).value().remote_path);
  };
  const auto running = [&](const std::string& name) {
    // A file the checkpoints still fit: the resume continues the task's upload.
    const Uuid id = h.create(h.folder.file(name, 40 * kMiB), 40 * kMiB);
    EXPECT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::ChunkUploadCompleted); }));
    return id;
  };

  const Uuid cancelled = running("cancelled");
  ASSERT_TRUE(h.manager->cancel_task(cancelled));
  const Uuid deleted = running("deleted");
  ASSERT_TRUE(h.manager->delete_task(deleted));
  const Uuid paused_then_cancelled = running("paused");
  ASSERT_TRUE(h.manager->pause_task(paused_then_cancelled));
  ASSERT_TRUE(wait_until([&] { return has_returned(paused_then_cancelled); }));
  ASSERT_TRUE(h.manager->cancel_task(paused_then_cancelled));
  const Uuid resumed = running("resumed");
  ASSERT_TRUE(h.manager->pause_task(resumed));
  ASSERT_TRUE(wait_until([&] { return has_returned(resumed); }));
  ASSERT_TRUE(h.manager->resume_task(resumed));
  ASSERT_TRUE(h.wait_stored(resumed, "Completed"));
  ASSERT_TRUE(h.manager->cancel_task(resumed));  // completed: its upload is no longer open
  const Uuid twice = running("twice");
  ASSERT_TRUE(h.manager->cancel_task(twice));
  ASSERT_TRUE(wait_until([&] { return has_returned(twice); }));
  ASSERT_TRUE(h.manager->cancel_task(twice));
  running("left-running");  // the process ends: the upload stays resumable

  ASSERT_TRUE(wait_until([&] { return h.transfer->aborted().size() >= 4; })) << [&] {
    std::string keys;
    for (const auto& a : h.transfer->aborted()) keys += a.key + " ";
    return keys;
  }();
  h.shutdown();
  const auto received = h.transfer->received();
  ASSERT_EQ(received.at(received.size() - 3).remote_path, "sync/resumed");
  EXPECT_EQ(received.at(received.size() - 3).upload_id, std::optional<std::string>("up-sync/resumed"));

  std::vector<test::ScriptedTransfer::Abort> want;
  for (const auto& [id, name] : std::vector<std::pair<Uuid, std::string>>{{cancelled, "cancelled"},
                                                                          {deleted, "deleted"},
                                                                          {paused_then_cancelled, "paused"},
                                                                          {twice, "twice"}}) {
    want.push_back({id, "sync/" + name, "up-sync/" + name});
  }
  auto got = h.transfer->aborted();
  const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
  std::sort(got.begin(), got.end(), by_key);
  std::sort(want.begin(), want.end(), by_key);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(aborted_before_return.empty());
}

TEST(SchedulerControlTest, AStopWhileTheObjectIsStoredCompletesAPausedTaskAndDeletesACancelledOnesObject) {
  struct Case {
    std::string name;
    bool pause;          // else cancel
    bool stored;         // the storing request succeeds after the stop (else it was cut)
    const char* status;  // stored status at the end
    bool deleted;        // the object is handed over for deletion
  };
  const Case cases[] = {
      {"paused-stored", true, true, "Completed", false},
      {"paused-cut", true, false, "Paused", false},
      {"cancelled-stored", false, true, "Cancelled", true},
      {"cancelled-cut", false, false, "Cancelled", true},
  };
  std::map<std::string, std::unique_ptr<test::Gate>> gates;
  for (const Case& c : cases) gates["sync/" + c.name] = std::make_unique<test::Gate>();
  ManagerHarness h;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        run->storing_object();
        // The storing request goes on after the stop, until the test lets it answer.
        (void)gates.at(task.remote_path)->wait(std::stop_token{});
        const bool stored = task.remote_path.ends_with("-stored");
        if (!stored) return stopped();
        run->emit(event::TaskCompleted{task.id, task.remote_path, 1});
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  h.start();
  std::vector<Uuid> ids;
  for (const Case& c : cases) {
    const Uuid id = h.create("/nowhere/" + c.name, 1024);
    ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Uploading; })) << c.name;
    ASSERT_TRUE(c.pause ? h.manager->pause_task(id) : h.manager->cancel_task(id)) << c.name;
    ASSERT_TRUE(h.wait_stored(id, c.pause ? "Paused" : "Cancelled")) << c.name;
    gates.at("sync/" + c.name)->open();
    ids.push_back(id);
  }
  ASSERT_TRUE(wait_until([&] { return h.transfer->in_flight() == 0; }));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(h.wait_stored(ids[i], c.status))
        << c.name << ": " << h.stored_status(ids[i]).value_or("none");
    EXPECT_EQ(h.scheduler_status(ids[i]), c.status == std::string("Completed") ? TaskStatus::Completed
                                          : c.pause                            ? TaskStatus::Paused
                                                                               : TaskStatus::Cancelled)
        << c.name;
    EXPECT_EQ(h.recorder.count(ids[i], EventKind::TaskCompleted),
              c.status == std::string("Completed") ? 1u : 0u)
        << c.name;
  }
  ASSERT_TRUE(wait_until([&] { return h.transfer->discarded().size() >= 2; }));
  h.shutdown();
  std::vector<test::ScriptedTransfer::Abort> want{{ids[2], "sync/cancelled-stored", ""},
                                                  {ids[3], "sync/cancelled-cut", ""}};
  auto got = h.transfer->discarded();
  const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
  std::sort(got.begin(), got.end(), by_key);
  std::sort(want.begin(), want.end(), by_key);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(h.transfer->aborted().empty());
}

}  // namespace
}  // namespace tessora::upload

namespace tessora::upload {
namespace {

// Holds every worker of `h` until `gate` opens, so the part and upload-id hooks run late.
void hold_workers(ManagerHarness& h, test::Gate& gate) {
  for (int i = 0; i < 4; ++i) asio::post(h.workers, [&gate] { (void)gate.wait(std::stop_token{}); });
}

// Opens `gate` when the test ends, however it ends: before the harness (declared earlier) joins its workers.
struct OpenedAtEnd {
  test::Gate& gate;
  ~OpenedAtEnd() { gate.open(); }
};

// Returns once every job posted to the workers before the call has ended: all four workers meet at once.
void drain_workers(ManagerHarness& h) {
  auto met = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  for (int i = 0; i < 4; ++i) {
    asio::post(h.workers, [met, all] {
      if (++*met == 4) all->set_value();
      while (met->load() < 4) std::this_thread::yield();
    });
  }
  all->get_future().wait();
}

TEST(SchedulerControlTest, AnUploadAbortedBeforeItsHookRanIsNeverTakenUpAgain) {
  ManagerHarness h;
  h.transfer->set_script(
      [](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (task.retry_count == 0) {
          run->emit(event::MultipartUploadInitiated{task.id, "up-dead"});
          run->upload_aborted("up-dead");
          return std::unexpected(CommandError::upload("Incomplete upload: expected 5 chunks, got 0"));
        }
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  test::Gate hooks;
  hold_workers(h, hooks);
  h.start();
  const Uuid id = h.create("/nowhere/d.bin", 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Failed; }));
  hooks.open();
  drain_workers(h);
  EXPECT_FALSE(h.manager->load_checkpoint(id).value());
  ASSERT_TRUE(h.manager->retry_task(id));
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 2; }));
  EXPECT_EQ(h.transfer->received()[1].upload_id, std::nullopt);
}

// The part hooks are held, as a busy worker pool holds them: the completion still goes out only once the
// checkpoint lists every part it names, so a run cut after the store made the object finds them all.
TEST(SchedulerControlTest, EveryPartACompletionNamesIsInTheCheckpointBeforeTheCompletionGoes) {
  ManagerHarness h;
  std::optional<CheckpointInfo> at_completion;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        run->emit(event::MultipartUploadInitiated{task.id, "up-1"});
        std::vector<StoredPart> parts;
        for (const ChunkInfo& c : task.chunks) {
          run->emit(event::ChunkUploadCompleted{task.id, c.index, "etag-" + std::to_string(c.index)});
          parts.push_back({c.index, "etag-" + std::to_string(c.index)});
        }
        run->completing(parts);
        at_completion = h.manager->load_checkpoint(task.id).value();
        run->storing_object();
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  test::Gate hooks;
  const OpenedAtEnd opener{hooks};
  hold_workers(h, hooks);
  h.start();
  const Uuid id = h.create("/nowhere/e.bin", 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 1 && h.transfer->in_flight() == 0; }));
  ASSERT_TRUE(at_completion);
  EXPECT_EQ(at_completion->upload_id, "up-1");
  ASSERT_EQ(at_completion->completed_chunks.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(at_completion->completed_chunks[i].index, i);
    EXPECT_EQ(at_completion->completed_chunks[i].etag, "etag-" + std::to_string(i));
  }
  // The held hooks find their parts merged: one progress event per part, as without the wait.
  hooks.open();
  ASSERT_TRUE(wait_until([&] { return h.recorder.has(id, EventKind::TaskCompleted); }));
  drain_workers(h);
  EXPECT_EQ(h.recorder.count(id, EventKind::ProgressUpdated), 5u);
}

// A process ended between starting an upload and recording it on the task leaves a checkpoint naming an
// upload the task does not know; the next run aborts it as one no run continues. The checkpoint goes with
// it before the run starts its own upload, so a start after a cut of that run never resumes the dead one.
TEST(SchedulerControlTest, AStrayUploadAbortedByARunTakesTheCheckpointNamingItAlong) {
  ManagerHarness h;
  std::optional<CheckpointInfo> at_initiation;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (task.retry_count == 0) return std::unexpected(CommandError::network("connection refused"));
        run->upload_aborted("up-old");
        run->emit(event::MultipartUploadInitiated{task.id, "up-new"});
        at_initiation = h.manager->load_checkpoint(task.id).value();
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  test::Gate hooks;
  const OpenedAtEnd opener{hooks};
  h.start();
  const Uuid id = h.create("/nowhere/f.bin", 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Failed; }));
  auto stored = h.manager->get_task(id);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(h.manager->checkpoint_manager()->save(CheckpointInfo::from_task(*stored, "up-old")));
  // The upload-id hook of "up-new" is held, as a busy worker pool holds it.
  hold_workers(h, hooks);
  ASSERT_TRUE(h.manager->retry_task(id));
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 2 && h.transfer->in_flight() == 0; }));
  EXPECT_FALSE(at_initiation) << "the checkpoint still names " << at_initiation->upload_id.value_or("none");
}

TEST(SchedulerControlTest, AnEndedRunsUploadNeverReplacesTheCurrentRunsAndIsAborted) {
  ManagerHarness h;
  test::Gate late;
  std::atomic<int> runs{0};
  std::atomic<bool> first_returned{false};
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        const int n = ++runs;
        if (n == 1) {
          // Its upload starts only after a pause and resume have handed the task to the next run.
          (void)late.wait(std::stop_token{});
          run->emit(event::MultipartUploadInitiated{task.id, "up-stale"});
          run->emit(event::ChunkUploadCompleted{task.id, 1, std::string("etag-stale-1")});
          first_returned = true;
          return stopped();
        }
        if (n == 2) {
          run->emit(event::MultipartUploadInitiated{task.id, "up-current"});
          run->emit(event::ChunkUploadCompleted{task.id, 0, std::string("etag-0")});
          return hold(std::move(task), run);
        }
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  h.start();
  // A file the checkpoints still fit: each resume continues the task's upload.
  const Uuid id = h.create(h.folder.file("s.bin", 40 * kMiB), 40 * kMiB);
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 1; }));
  ASSERT_TRUE(h.manager->pause_task(id));
  ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Paused; }));
  ASSERT_TRUE(h.manager->resume_task(id));
  ASSERT_TRUE(wait_until([&] {
    auto c = h.manager->load_checkpoint(id);
    return c && *c && (*c)->upload_id == "up-current" && (*c)->completed_chunks.size() == 1;
  }));
  late.open();
  ASSERT_TRUE(wait_until([&] { return first_returned.load(); }));
  drain_workers(h);

  ASSERT_TRUE(h.manager->pause_task(id));
  ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Paused; }));
  // The scheduler writes its pause checkpoint after the status change: wait for the one it means.
  (void)wait_until([&] {
    auto c = h.manager->load_checkpoint(id);
    return c && *c && (*c)->upload_id == "up-current";
  });
  auto checkpoint = h.manager->load_checkpoint(id);
  ASSERT_TRUE(checkpoint && *checkpoint);
  EXPECT_EQ((*checkpoint)->upload_id, "up-current");
  ASSERT_EQ((*checkpoint)->completed_chunks.size(), 1u);
  EXPECT_EQ((*checkpoint)->completed_chunks[0].index, 0u);
  ASSERT_TRUE(h.manager->resume_task(id));
  ASSERT_TRUE(wait_until([&] { return h.transfer->received().size() == 3; }));
  const UploadTask third = h.transfer->received()[2];
  EXPECT_EQ(third.upload_id, "up-current");
  ASSERT_TRUE(wait_until([&] { return !h.transfer->aborted().empty(); }));
  const std::vector<test::ScriptedTransfer::Abort> want{{id, "sync/s.bin", "up-stale"}};
  EXPECT_EQ(h.transfer->aborted(), want);
}

}  // namespace
}  // namespace tessora::upload
