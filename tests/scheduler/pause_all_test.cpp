// Pause of many tasks in one call while runs start, hold their upload and end: every task ends Paused or
// (when its run committed first) Completed, in the scheduler and in the store; nothing is lost; each
// running task's checkpoint keeps its upload id and its resume continues under it. Runs under
// ThreadSanitizer too (suite names end in ConcurrencyTest).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/upload_harness.hpp"
#include "upload/store/database/query_helpers.hpp"

namespace tessora::upload {
namespace {

using test::ManagerHarness;
using test::wait_until;

constexpr std::uint64_t kKiB = 1024;

// Waits until the run is stopped.
std::expected<UploadTask, CommandError> hold_until_stopped(const std::shared_ptr<RunContext>& run) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, run->stop_token(), [] { return false; });
  return std::unexpected(CommandError::upload("stopped"));
}

// The task statuses the scheduler holds.
std::map<Uuid, TaskStatus> scheduler_statuses(ManagerHarness& h) {
  auto reply = std::make_shared<std::promise<std::vector<UploadTask>>>();
  auto answer = reply->get_future();
  EXPECT_TRUE(h.manager->scheduler().send(command::GetAllTasks{reply}));
  std::map<Uuid, TaskStatus> out;
  for (const UploadTask& t : answer.get()) out[t.id] = t.status;
  return out;
}

TEST(PauseAllConcurrencyTest, EveryTaskEndsPausedOrCompletedAndResumesUnderItsUploadId) {
  constexpr int kTasks = 200;
  ManagerHarness h;
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> resumed_with;  // remote path -> upload id given
  std::atomic<bool> resuming{false};
  // Odd tasks hold a multipart upload until stopped; even ones complete at once, racing the pause. Once
  // resumed, every run completes.
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (resuming) {
          std::lock_guard lock(mutex);
          resumed_with[task.remote_path] = task.upload_id;
          return test::ScriptedTransfer::succeed(std::move(task));
        }
        const int index = std::stoi(std::filesystem::path(task.file_path).stem().string().substr(1));
        if (index % 2 == 0) return test::ScriptedTransfer::succeed(std::move(task));
        run->emit(event::MultipartUploadInitiated{task.id, "up-" + task.remote_path});
        run->emit(event::ChunkUploadCompleted{task.id, 0, std::string("etag-0")});
        return hold_until_stopped(run);
      });
  h.start();
  std::vector<UploadManager::NewTask> files;
  for (int i = 0; i < kTasks; ++i) {
    files.push_back({h.folder.file("f" + std::to_string(i) + ".bin", 64 * kKiB), "sync/f" + std::to_string(i),
                     64 * kKiB, TaskPriority::Normal, std::nullopt});
  }
  std::vector<Uuid> ids;
  for (auto& created : h.manager->create_tasks(std::move(files))) {
    ASSERT_TRUE(created.has_value()) << created.error().display();
    ids.push_back(*created);
  }
  // Some runs hold their upload with its id in a checkpoint, others are still being started and ending.
  ASSERT_TRUE(wait_until([&] {
    int held = 0;
    for (const Uuid& id : ids) {
      auto c = h.manager->load_checkpoint(id);
      held += c && *c && (*c)->upload_id ? 1 : 0;
    }
    return held >= 3;
  }));

  std::vector<Uuid> asked = ids;
  asked.push_back(ids.front());     // twice
  asked.push_back(Uuid::new_v4());  // no such task
  const auto results = h.manager->pause_tasks(asked);
  ASSERT_EQ(results.size(), asked.size());
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().display();

  // Every task is Paused or Completed, in the scheduler and then in the store; none is lost.
  const auto held = scheduler_statuses(h);
  ASSERT_EQ(held.size(), ids.size());
  std::set<Uuid> paused;
  for (const auto& [id, status] : held) {
    EXPECT_TRUE(status == TaskStatus::Paused || status == TaskStatus::Completed) << name(status);
    if (status == TaskStatus::Paused) paused.insert(id);
  }
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [id, status] : held) {
      if (h.stored_status(id) != std::optional<std::string>(std::string(name(status)))) return false;
    }
    return true;
  }));
  EXPECT_EQ(h.manager->get_all_tasks()->size(), ids.size());

  // Per task: the pause's two events in order, and no run result after them.
  for (const Uuid& id : paused) {
    const auto events = h.recorder.of(id);
    auto at = std::find_if(events.begin(), events.end(), [](const UploadEvent& e) {
      const auto* c = e.get_if<event::TaskStatusChanged>();
      return c != nullptr && c->new_status == TaskStatus::Paused;
    });
    ASSERT_NE(at, events.end());
    ASSERT_NE(std::next(at), events.end());
    EXPECT_EQ(std::next(at)->kind(), EventKind::TaskPaused);
    for (auto later = std::next(at); later != events.end(); ++later) {
      EXPECT_NE(later->kind(), EventKind::TaskCompleted);
      EXPECT_NE(later->kind(), EventKind::TaskFailed);
    }
    EXPECT_EQ(h.recorder.count(id, EventKind::TaskPaused), 1u);
  }

  // The runs that held an upload keep its id in their checkpoint, and resume under it.
  std::map<Uuid, std::string> holding;
  for (const Uuid& id : paused) {
    auto c = h.manager->load_checkpoint(id);
    ASSERT_TRUE(c.has_value());
    if (*c && (*c)->upload_id) holding[id] = *(*c)->upload_id;
  }
  EXPECT_GE(holding.size(), 3u);
  resuming = true;
  for (const Uuid& id : paused) ASSERT_TRUE(h.manager->resume_task(id));
  ASSERT_TRUE(wait_until([&] {
    for (const Uuid& id : paused) {
      if (h.stored_status(id) != std::optional<std::string>("Completed")) return false;
    }
    return true;
  }));
  std::lock_guard lock(mutex);
  for (const auto& [id, upload_id] : holding) {
    const std::string key = h.manager->get_task(id).value().remote_path;
    EXPECT_EQ(upload_id, "up-" + key);
    EXPECT_EQ(resumed_with[key], std::optional<std::string>(upload_id)) << key;
  }
}

}  // namespace
}  // namespace tessora::upload
