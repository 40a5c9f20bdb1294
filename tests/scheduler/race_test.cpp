// Races at the scheduler's handover points, each run 300 times with random delays. Runs under
// ThreadSanitizer too (suite names end in ConcurrencyTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "common/upload_harness.hpp"
#include "support/log.hpp"

namespace tessora::upload {
namespace {

using test::ManagerHarness;
using test::wait_until;

constexpr int kRounds = 300;
// kRounds must stay a multiple of kBatch, because run_rounds bounds its inner loop by base +
// kBatch alone and a remainder would write past the end of ids. 300 and 30 give ten full batches.
constexpr int kBatch = 30;

// One random engine shared by the round threads and the transfer script, so each draw is taken
// under the mutex. The seed fixes the sequence of numbers, but which thread gets which number
// still depends on scheduling, so a rerun does not repeat the same interleaving.
class Delays {
 public:
  explicit Delays(unsigned seed) : engine_(seed) {}
  std::chrono::microseconds next(int max_us) {
    std::lock_guard lock(mutex_);
    // Both bounds are included, so 0 is a possible delay and max_us must not be negative.
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(engine_));
  }

 private:
  std::mutex mutex_;
  std::mt19937 engine_;
};

// Waits `d` or until the run is stopped; true when the whole wait passed.
bool pause_for(std::chrono::microseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

// The status the last committed event of a task announces.
std::optional<TaskStatus> last_committed(const std::vector<UploadEvent>& events) {
  // Later events overwrite earlier ones: Uploading, then TaskCompleted, then a change to Cancelled
  // yields Cancelled. The value stays empty for a task with no such event. TaskPaused and
  // TaskCancelled are not read here; the status change that goes with them carries the status.
  std::optional<TaskStatus> status;
  for (const UploadEvent& e : events) {
    if (const auto* c = e.get_if<event::TaskStatusChanged>()) status = c->new_status;
    if (e.kind() == EventKind::TaskCompleted || e.kind() == EventKind::RetryTaskCompleted)
      status = TaskStatus::Completed;
    if (e.kind() == EventKind::TaskFailed || e.kind() == EventKind::RetryTaskFailed)
      status = TaskStatus::Failed;
  }
  return status;
}

// Creates kRounds tasks, kBatch at a time, each followed after a random delay by `act`.
std::vector<Uuid> run_rounds(ManagerHarness& h, Delays& delays, int max_delay_us,
                             const std::function<void(const Uuid&)>& act) {
  // Sized up front, so each thread writes only its own element and no lock or reallocation is
  // involved.
  std::vector<Uuid> ids(kRounds);
  for (int base = 0; base < kRounds; base += kBatch) {
    // The jthreads join when this vector leaves scope at the end of each pass. A batch has
    // therefore finished its `act` calls before the next starts, and all have finished when the
    // function returns.
    std::vector<std::jthread> threads;
    for (int i = base; i < base + kBatch; ++i) {
      threads.emplace_back([&, i] {
        ids[i] = h.create("/nowhere/race" + std::to_string(i), 10);
        std::this_thread::sleep_for(delays.next(max_delay_us));
        act(ids[i]);
      });
    }
  }
  return ids;
}

// Polls because the store may lag behind the recorded events. Both passes read the events afresh,
// so a status committed in the meantime moves the expected value too.
void expect_store_follows_events(ManagerHarness& h, const std::vector<Uuid>& ids) {
  const bool settled = wait_until(
      [&] {
        for (const Uuid& id : ids) {
          auto last = last_committed(h.recorder.of(id));
          // A task without any committed status does not hold up the wait; the ASSERT below
          // reports it instead of a 60 s timeout.
          if (last && h.stored_status(id) != std::string(name(*last))) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  // Not fatal, so the loop below still runs and names the tasks whose rows differ.
  EXPECT_TRUE(settled);
  for (const Uuid& id : ids) {
    auto last = last_committed(h.recorder.of(id));
    ASSERT_TRUE(last);
    EXPECT_EQ(h.stored_status(id), std::string(name(*last))) << id.to_string();
  }
}

// A run waits up to 3 ms and the pause follows its create by up to 4 ms, so a pause can land
// before dispatch, during the run or after its completion. Both Paused and Completed are therefore
// accepted as final states, and the recorded order of events is what gets checked.
TEST(SchedulerRaceConcurrencyTest, CreateThenPauseNeverLeavesARunAfterThePause) {
  log::CaptureSink logs;
  // Declared before the harness and so destroyed after it, since the transfer script keeps a
  // reference to it.
  Delays delays(7);
  ManagerHarness h;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (!pause_for(delays.next(3000), run->stop_token()))
          return std::unexpected(CommandError::upload("stopped"));
        run->emit(event::TaskCompleted{task.id, task.remote_path, 1});
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  h.start();
  const auto ids =
      run_rounds(h, delays, 4000, [&](const Uuid& id) { ASSERT_TRUE(h.manager->pause_task(id)); });
  ASSERT_TRUE(wait_until([&] {
    for (const Uuid& id : ids) {
      auto s = h.scheduler_status(id);
      if (s != TaskStatus::Paused && s != TaskStatus::Completed) return false;
    }
    return true;
  }));
  // A settled status does not mean the script has returned. Once no transfer is in flight, the
  // script can add no more events to those read below.
  ASSERT_TRUE(wait_until([&] { return h.transfer->in_flight() == 0; }));
  int paused = 0;
  for (const Uuid& id : ids) {
    // Uploading or a completion is legitimate before the pause, so only events behind TaskPaused
    // are judged.
    bool after_pause = false;
    for (const UploadEvent& e : h.recorder.of(id)) {
      if (e.kind() == EventKind::TaskPaused) {
        after_pause = true;
        ++paused;
        continue;
      }
      if (!after_pause) continue;
      const auto* c = e.get_if<event::TaskStatusChanged>();
      EXPECT_FALSE(c != nullptr && c->new_status == TaskStatus::Uploading) << "dispatched after its pause";
      EXPECT_NE(e.kind(), EventKind::TaskCompleted) << "completed after its pause";
      EXPECT_NE(e.kind(), EventKind::TaskFailed) << "failed after its pause";
    }
  }
  // If every run beat its pause, the loop above would have checked nothing and passed.
  EXPECT_GT(paused, 0);
  expect_store_follows_events(h, ids);
  EXPECT_FALSE(logs.contains("CRITICAL"));
}

TEST(SchedulerRaceConcurrencyTest, CancelNearCompletionNeverCompletesAfterTheCancel) {
  log::CaptureSink logs;
  Delays delays(11);
  ManagerHarness h;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        if (!pause_for(delays.next(1500), run->stop_token()))
          return std::unexpected(CommandError::upload("stopped"));
        // The transfer's own completion, then its answer: the cancel may land between any two steps.
        run->emit(event::TaskCompleted{task.id, task.remote_path, 1});
        // Widens the gap between the run's own completion event and its returned result, giving
        // the cancel up to 0.5 ms to fall between them.
        std::this_thread::sleep_for(delays.next(500));
        return test::ScriptedTransfer::succeed(std::move(task));
      });
  h.start();
  // The result of the wait is ignored on purpose: after 200 ms without a status change the task is
  // cancelled all the same.
  const auto ids = run_rounds(h, delays, 6000, [&](const Uuid& id) {
    // Cancel close to the end of the run.
    wait_until([&] { return h.recorder.has(id, EventKind::TaskStatusChanged); },
               std::chrono::milliseconds(200));
    std::this_thread::sleep_for(delays.next(1500));
    ASSERT_TRUE(h.manager->cancel_task(id));
  });
  // Unlike a pause, a cancel must win even over a run that completed first, so Completed is not
  // accepted here.
  ASSERT_TRUE(wait_until([&] {
    for (const Uuid& id : ids)
      if (h.scheduler_status(id) != TaskStatus::Cancelled) return false;
    return true;
  }));
  ASSERT_TRUE(wait_until([&] { return h.transfer->in_flight() == 0; }));
  for (const Uuid& id : ids) {
    bool after_cancel = false;
    for (const UploadEvent& e : h.recorder.of(id)) {
      if (e.kind() == EventKind::TaskCancelled) after_cancel = true;
      if (after_cancel) {
        EXPECT_NE(e.kind(), EventKind::TaskCompleted) << "completed after its cancel";
      }
    }
    // Without a TaskCancelled event the check inside the loop would never have applied.
    EXPECT_TRUE(after_cancel);
  }
  expect_store_follows_events(h, ids);
  EXPECT_FALSE(logs.contains("CRITICAL"));
}

// Waits until every event emitted on the manager's bus so far has been written by the state manager: its
// writes are one FIFO, so a status event of a stored task emitted now is written after all of them.
void drain_state_writes(ManagerHarness& h) {
  // The marker's row goes straight into the database and the task is never created through the
  // manager, so the status event finds a row to update and no run of its own can change it.
  const UploadTask marker = UploadTask::make("/nowhere/marker", "sync/marker", 10, 10);
  const TaskSnapshot snapshot{marker, {}, marker.created_at};
  ASSERT_TRUE(database::save_task_snapshot(h.pool, marker.id, snapshot.to_json().value()).has_value());
  h.manager->event_bus()->emit(event::TaskStatusChanged{marker.id, TaskStatus::Pending, TaskStatus::Failed});
  ASSERT_TRUE(h.wait_stored(marker.id, "Failed"));
}

// Each run reports one part, holds, and reports another after the stop. That late report must not
// bring back a row or checkpoint that the delete removed.
TEST(SchedulerRaceConcurrencyTest, DeleteOfARunningMultipartTaskLeavesNoRowBehind) {
  constexpr int kDeleteRounds = 120;
  constexpr std::uint64_t kMiB = 1'048'576;
  Delays delays(13);
  ManagerHarness h;
  h.transfer->set_script(
      [&](UploadTask task, std::shared_ptr<RunContext> run) -> std::expected<UploadTask, CommandError> {
        run->emit(event::MultipartUploadInitiated{task.id, "upload-" + task.id.to_string()});
        run->emit(event::ChunkUploadCompleted{task.id, 0, std::string("etag-1")});
        (void)pause_for(std::chrono::seconds(30), run->stop_token());
        // A part that was under way ends after the stop and still reports.
        run->emit(event::ChunkUploadCompleted{task.id, 1, std::string("etag-2")});
        return std::unexpected(CommandError::upload("Upload stopped"));
      });
  h.start();
  std::vector<Uuid> ids(kDeleteRounds);
  // As many at once as may run at once: each round waits for its run's first part.
  const int batch = static_cast<int>(h.manager->config().max_concurrent_uploads);
  for (int base = 0; base < kDeleteRounds; base += batch) {
    std::vector<std::jthread> threads;
    // The min covers a batch size that does not divide 120: with 50, the passes take 50, 50 and 20
    // tasks.
    for (int i = base; i < std::min(base + batch, kDeleteRounds); ++i) {
      threads.emplace_back([&, i] {
        ids[i] = h.create("/nowhere/delete" + std::to_string(i), 20 * kMiB);
        ASSERT_TRUE(wait_until([&] { return h.recorder.has(ids[i], EventKind::ChunkUploadCompleted); }));
        std::this_thread::sleep_for(delays.next(2000));
        ASSERT_TRUE(h.manager->delete_task(ids[i]));
      });
    }
  }
  // Must come before the drain: with no run in flight the late part events have been emitted, so
  // the marker's event queues behind them.
  ASSERT_TRUE(wait_until([&] {
    for (const Uuid& id : ids)
      if (!h.recorder.has(id, EventKind::TaskCancelled)) return false;
    return h.transfer->in_flight() == 0;
  }));
  // Absence cannot be polled for, as a row may be missing now and written a moment later. The
  // checks below mean something only after the pending writes are done.
  drain_state_writes(h);
  for (const Uuid& id : ids) {
    EXPECT_EQ(h.stored_status(id), std::nullopt) << id.to_string();
    // value() throws when the query itself failed, so an error is not mistaken for a missing
    // snapshot.
    EXPECT_EQ(database::get_task_snapshot(h.pool, id).value(), std::nullopt) << id.to_string();
    EXPECT_EQ(h.manager->load_checkpoint(id).value(), std::nullopt) << id.to_string();
    const auto kinds = h.recorder.kinds_of(id);
    const auto cancelled = std::find(kinds.begin(), kinds.end(), EventKind::TaskCancelled);
    // Guards the std::prev below. The wait above has already seen a TaskCancelled for each id, so
    // the search does not come back with end().
    ASSERT_NE(cancelled, kinds.begin());
    EXPECT_EQ(*std::prev(cancelled), EventKind::TaskStatusChanged);
  }
}

}  // namespace
}  // namespace tessora::upload
