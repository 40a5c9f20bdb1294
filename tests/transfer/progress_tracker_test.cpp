// Progress accounting of one upload run: counting within the totals, the 200 ms throttle and the values an
// emitted ProgressUpdated carries.
#include "upload/transfer/progress_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/fake_clock.hpp"

namespace tessora::upload {
namespace {

using namespace std::chrono_literals;

// Collects the progress of each emitted event. The emitter keeps a pointer to this object, so a
// Recorder has to outlive its tracker; the mutex is there because parts on several threads may
// emit.
struct Recorder {
  std::mutex mutex;
  std::vector<UploadProgress> progress;
  ProgressTracker::Emitter emitter() {
    return [this](UploadEvent e) {
      std::lock_guard lock(mutex);
      progress.push_back(e.get_if<event::ProgressUpdated>()->progress);
    };
  }
};

TEST(ProgressTrackerTest, RefusesCountsBeyondTheTotalsAndKeepsTheCounters) {
  test::ManualClock clock;
  Recorder rec;
  ProgressTracker tracker(Uuid::new_v4(), 100, 2, rec.emitter(), clock);
  auto over = tracker.apply_chunk_progress(101);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Upload error: Chunk size update would exceed total file size: 0 + 101 > 100");
  // 60 and 40 reach the total of 100 only if the refused 101 added nothing.
  ASSERT_TRUE(tracker.apply_chunk_progress(60));
  ASSERT_TRUE(tracker.apply_chunk_progress(40));  // reaching the total exactly is allowed
  // Zero bytes still fit, so only the chunk limit can refuse this call.
  auto extra = tracker.apply_chunk_progress(0);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "Upload error: Completed chunks would exceed total chunks: 2 >= 2");
  EXPECT_EQ(tracker.counters(), (std::pair<std::uint64_t, std::uint64_t>{100, 2}));
  EXPECT_TRUE(rec.progress.empty());  // no time passed: everything throttled
}

TEST(ProgressTrackerTest, EmitsAtMostOncePerIntervalWithTheCountersReadAtEmission) {
  test::ManualClock clock;
  Recorder rec;
  ProgressTracker tracker(Uuid::new_v4(), 1000, 10, rec.emitter(), clock);
  // One millisecond short of the interval. The call is counted but not announced, so the event at
  // 200 ms carries both calls: 200 bytes and 2 chunks.
  clock.advance(199ms);
  ASSERT_TRUE(tracker.apply_chunk_progress(100));
  EXPECT_TRUE(rec.progress.empty());
  clock.advance(1ms);
  ASSERT_TRUE(tracker.apply_chunk_progress(100));
  ASSERT_EQ(rec.progress.size(), 1u);
  EXPECT_EQ(rec.progress[0].uploaded_bytes, 200u);
  EXPECT_EQ(rec.progress[0].completed_chunks, 2u);
  EXPECT_EQ(rec.progress[0].speed, 0u);  // under one whole second
  EXPECT_FALSE(rec.progress[0].eta);
  EXPECT_DOUBLE_EQ(rec.progress[0].percentage, 20.0);
  // Only 100 ms after the last event, so this call is counted silently.
  clock.advance(100ms);
  ASSERT_TRUE(tracker.apply_chunk_progress(100));
  EXPECT_EQ(rec.progress.size(), 1u);
  // 199 + 1 + 100 + 1700 ms make 2 s. 400 bytes in that time are 200 per second, and the remaining
  // 600 bytes need 3 s.
  clock.advance(1700ms);  // 2 s since creation
  ASSERT_TRUE(tracker.apply_chunk_progress(100));
  ASSERT_EQ(rec.progress.size(), 2u);
  EXPECT_EQ(rec.progress[1].uploaded_bytes, 400u);
  EXPECT_EQ(rec.progress[1].speed, 200u);
  EXPECT_EQ(rec.progress[1].eta, std::optional<std::uint64_t>(3));
}

TEST(ProgressTrackerTest, ProgressValuesAtTheEdges) {
  test::ManualClock clock;
  struct Case {
    std::uint64_t total_bytes, total_chunks, uploaded, completed;
    double percentage;
    std::uint64_t shown_chunks;
    bool eta;
  };
  const Case cases[] = {
      {1000, 4, 1000, 4, 100.0, 4, false},  // done: no remaining time
      {0, 1, 0, 1, 0.0, 1, false},          // empty file
      {1000, 4, 1500, 6, 100.0, 4, false},  // resumed counters beyond the totals are clamped
      {1000, 4, 500, 2, 50.0, 2, true},
  };
  Recorder rec;
  for (const auto& c : cases) {
    ProgressTracker tracker(Uuid::new_v4(), c.total_bytes, c.total_chunks, rec.emitter(), clock);
    // Time and counts are passed in directly, so counts beyond the totals can be tried although
    // apply_chunk_progress would refuse them. With a total of 0 the percentage stays 0.0 instead
    // of dividing by zero.
    const auto p = tracker.progress_at(clock.steady_now() + 5s, c.uploaded, c.completed);
    EXPECT_DOUBLE_EQ(p.percentage, c.percentage) << c.uploaded << "/" << c.total_bytes;
    EXPECT_EQ(p.completed_chunks, c.shown_chunks);
    EXPECT_EQ(p.eta.has_value(), c.eta);
  }
}

TEST(ProgressTrackerConcurrencyTest, ParallelPartsAreAllCounted) {
  test::ManualClock clock;
  Recorder rec;
  // 8 threads with 8 calls of 1000 bytes reach both totals exactly, so a lost update shows in the
  // counters and a double one is refused.
  ProgressTracker tracker(Uuid::new_v4(), 64 * 1000, 64, rec.emitter(), clock);
  // The clock moves once, before the threads start: one call finds the interval over and emits,
  // and the rest are throttled.
  clock.advance(1s);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(tracker.apply_chunk_progress(1000));
    });
  }
  // Destroying a jthread joins it, so the counters and the recorded events are read only after all
  // calls have ended.
  threads.clear();
  EXPECT_EQ(tracker.counters(), (std::pair<std::uint64_t, std::uint64_t>{64'000, 64}));
  EXPECT_EQ(rec.progress.size(), 1u);  // one burst, one event
}

}  // namespace
}  // namespace tessora::upload
