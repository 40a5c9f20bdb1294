#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <condition_variable>
#include <map>

#include "common/fake_clock.hpp"
#include "common/upload_harness.hpp"
#include "upload/scheduler/scheduler.hpp"

namespace tessora::upload {
namespace {

using test::ManagerHarness;
using test::wait_until;

// Hands out one pass at a time to the runs waiting at it.
class Valve {
 public:
  bool pass(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, stop, [&] { return tokens_ > 0; })) return false;
    --tokens_;
    return true;
  }
  void release(int n = 1) {
    {
      std::lock_guard lock(mutex_);
      tokens_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int tokens_ = 0;
};

// Records each wait of the dispatch tick and holds it until the test lets one end; the clock then moves on by
// the wait.
class HeldSleeper final : public support::Sleeper {
 public:
  explicit HeldSleeper(test::ManualClock& clock) : clock_(clock) {}
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    if (!cv_.wait(lock, stop, [&] { return passes_ > 0; })) return false;
    --passes_;
    clock_.advance(duration);
    return true;
  }
  void pass() {
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  test::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int passes_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

std::vector<Uuid> dispatch_order(const test::BusRecorder& recorder, const std::vector<Uuid>& of) {
  std::vector<Uuid> order;
  for (const UploadEvent& e : recorder.events()) {
    const auto* changed = e.get_if<event::TaskStatusChanged>();
    if (changed == nullptr || changed->new_status != TaskStatus::Uploading) continue;
    if (std::find(of.begin(), of.end(), changed->task_id) != of.end()) order.push_back(changed->task_id);
  }
  return order;
}

TEST(SchedulerDispatchTest, UrgentTaskOvertakesWaitingNormalOnesWhenEveryPermitIsHeld) {
  ManagerHarness h;
  Valve valve;
  h.transfer->set_script([&](UploadTask task, std::shared_ptr<RunContext> run) {
    if (!valve.pass(run->stop_token()))
      return std::expected<UploadTask, CommandError>(std::unexpected(CommandError::upload("stopped")));
    return test::ScriptedTransfer::succeed(std::move(task));
  });
  h.start();
  for (int i = 0; i < 5; ++i) h.create("/nowhere/blocker" + std::to_string(i), 10);
  ASSERT_TRUE(wait_until([&] { return h.transfer->in_flight() == 5; }));
  const Uuid a = h.create("/nowhere/a", 10);
  const Uuid b = h.create("/nowhere/b", 10);
  const Uuid c = h.create("/nowhere/c", 10, TaskPriority::Urgent);
  ASSERT_TRUE(wait_until([&] { return h.scheduler_status(c) == TaskStatus::Queued; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // many ticks find no permit
  EXPECT_TRUE(dispatch_order(h.recorder, {a, b, c}).empty());
  for (std::size_t n = 1; n <= 3; ++n) {
    valve.release();
    ASSERT_TRUE(wait_until([&] { return dispatch_order(h.recorder, {a, b, c}).size() == n; }));
  }
  EXPECT_EQ(dispatch_order(h.recorder, {a, b, c}), (std::vector<Uuid>{c, a, b}));
  valve.release(100);
  for (const Uuid& id : {a, b, c}) EXPECT_TRUE(h.wait_stored(id, "Completed"));
  EXPECT_EQ(h.transfer->max_in_flight(), 5);
}

TEST(SchedulerDispatchTest, PartsStayWithinPerTaskAndGlobalLimits) {
  ManagerHarness h;
  std::mutex m;
  std::map<Uuid, int> per_task;
  std::map<Uuid, int> per_task_max;
  int global = 0;
  int global_max = 0;
  // The first parts wait until 15 are under way at once (30 s at most), so the limits are reached.
  std::condition_variable full;
  bool released = false;
  h.transfer->set_script([&](UploadTask task, std::shared_ptr<RunContext> run) {
    auto pending = std::make_shared<std::atomic<int>>(0);
    for (const ChunkInfo& chunk : task.chunks) {
      auto permit = run->acquire_part();
      if (!permit) break;
      ++*pending;
      auto held = std::make_shared<PartPermit>(std::move(*permit));
      asio::post(run->executor(), [&, held, pending, run, id = task.id, index = chunk.index]() mutable {
        {
          std::unique_lock lock(m);
          per_task_max[id] = std::max(per_task_max[id], ++per_task[id]);
          global_max = std::max(global_max, ++global);
          if (global == 15) released = true;
          // Once the guard has passed nothing is held any more, so a missed limit fails the checks below.
          if (!full.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) released = true;
          full.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        {
          std::lock_guard lock(m);
          --per_task[id];
          --global;
        }
        run->emit(event::ChunkUploadCompleted{id, index, "e"});
        held.reset();
        --*pending;
      });
    }
    while (*pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return test::ScriptedTransfer::succeed(std::move(task));
  });
  h.start();
  std::vector<Uuid> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(h.create("/nowhere/p" + std::to_string(i), 80 * kMiB));
  for (const Uuid& id : ids) ASSERT_TRUE(h.wait_stored(id, "Completed"));
  std::lock_guard lock(m);
  for (const auto& [id, most] : per_task_max) EXPECT_LE(most, 3);
  EXPECT_EQ(global_max, 15);  // never more, and five tasks' parts overlapped
  EXPECT_LE(h.transfer->max_in_flight(), 5);
  // Every part reached the scheduler's copy: the last progress of each task is complete.
  for (const Uuid& id : ids) {
    std::optional<UploadProgress> last;
    for (const UploadEvent& e : h.recorder.of(id))
      if (const auto* p = e.get_if<event::ProgressUpdated>()) last = p->progress;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->completed_chunks, 10u);
  }
}

TEST(SchedulerDispatchTest, TicksMissedWhileTheLoopWasHeldUpComeAtOnceAndKeepThePeriod) {
  using std::chrono::milliseconds;
  test::ManualClock clock;
  HeldSleeper sleeper(clock);
  ManagerHarness h({}, true, nullptr, &sleeper, &clock);
  h.start();
  // The first tick comes at once and found nothing; the loop waits for the second.
  ASSERT_TRUE(wait_until([&] { return sleeper.sleeps().size() == 1; }));
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.create("/nowhere/t" + std::to_string(i), 10));
  for (const Uuid& id : ids)
    ASSERT_TRUE(wait_until([&] { return h.scheduler_status(id) == TaskStatus::Queued; }));
  clock.advance(milliseconds(350));  // the loop's thread is held up 350 ms past its tick
  sleeper.pass();
  ASSERT_TRUE(wait_until([&] { return sleeper.sleeps().size() == 2; }));
  // The late tick and the three missed meanwhile each started a task, one after another without a wait; the
  // next tick keeps the period's grid (50 ms away).
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{milliseconds(100), milliseconds(50)}));
  for (const Uuid& id : ids) EXPECT_NE(h.scheduler_status(id), TaskStatus::Queued);
}

}  // namespace
}  // namespace tessora::upload
