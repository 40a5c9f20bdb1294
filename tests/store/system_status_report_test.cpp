/*
 * Checks the system status report against a real temporary SQLite database. Snapshots are written
 * through the pool, a StateManager reads them back, and the report goes to a scripted sink that
 * fails a chosen number of times while recording its calls. The cases cover the time estimate, the
 * payload, retries, the completion notice, the choice of bus events and the release of sink and
 * manager. Reports run asynchronously, so the cases on a thread pool join it before they read
 * results.
 */
#include "upload/store/system_status_report.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <thread>

#include "store/scripted_sink.hpp"
#include "store/store_fixture.hpp"
#include "support/log.hpp"

namespace tessora::upload {
namespace {

using test::TempDatabase;

// The task fields that the estimate depends on. The tables fill them by position, so the member
// order matters.
struct Stored {
  TaskStatus status;
  std::uint64_t total;
  std::uint64_t uploaded;
  std::uint64_t speed;
};

// Members are destroyed in reverse order, so the manager and the pool member go before the
// temporary folder is removed.
class SystemStatusReportConcurrencyTest : public testing::Test {
 protected:
  // A fresh database each time, so table cases do not see each other's tasks.
  void SetUp() override {
    database_ = std::make_unique<TempDatabase>();
    pool_ = database_->open();
    manager_ = std::make_shared<StateManager>(pool_);
  }
  // Writes to the database without telling manager_, so the manager has to read the rows before
  // its figures include them.
  void add(const Stored& s) {
    auto snapshot = test::make_snapshot(s.status);
    snapshot.progress.total_bytes = s.total;
    snapshot.progress.uploaded_bytes = s.uploaded;
    snapshot.progress.speed = s.speed;
    test::store(pool_, snapshot);
  }
  // Runs one report to its end.
  std::vector<test::ScriptedSink::Call> report(bool completion, int failures = 0) {
    auto sink = std::make_shared<test::ScriptedSink>(failures);
    asio::thread_pool threads(2);
    emit_system_status(sink, manager_, completion, threads.get_executor());
    // Blocks until the outstanding work has finished, retries included, so nothing can still
    // append to the calls read next.
    threads.join();
    return sink->calls();
  }

  std::unique_ptr<TempDatabase> database_;
  database::TaskDbPool pool_ = database::TaskDbPool::create("", {});
  std::shared_ptr<StateManager> manager_;
};

TEST_F(SystemStatusReportConcurrencyTest, EstimatesRemainingSecondsFromUploadingAndWaitingBytes) {
  struct Case {
    std::vector<Stored> tasks;
    std::optional<std::uint64_t> estimate;
  };
  // The estimate is the bytes left in uploading, pending and queued tasks over the summed speed,
  // rounded down. Third case: 1300 - 300 = 1000, over 150 + 150, gives 3. Fourth case: 300 + 200 +
  // 500 = 1000, over 100, gives 10. Speed 0 gives no estimate, while nothing left to send at a
  // known speed gives 0.
  const std::vector<Case> cases = {
      {{{TaskStatus::Uploading, 1000, 0, 0}}, std::nullopt},
      {{{TaskStatus::Uploading, 1000, 0, 300}}, 3},
      {{{TaskStatus::Uploading, 1300, 300, 150}, {TaskStatus::Uploading, 10, 500, 150}},
       3},  // overshoot adds 0
      {{{TaskStatus::Uploading, 400, 100, 100},
        {TaskStatus::Pending, 200, 0, 0},
        {TaskStatus::Queued, 500, 0, 0}},
       10},
      {{{TaskStatus::Uploading, 100, 100, 100}}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const Stored& s : c.tasks) add(s);
    manager_->refresh_statistics(false);
    EXPECT_EQ(estimate_remaining_seconds(*manager_, manager_->get_system_status()), c.estimate);
  }

  // Speed above 0 without an Uploading snapshot: 0, and the waiting lists are not read.
  SetUp();
  log::CaptureSink logs;
  // This status is made by hand and disagrees with the empty database: it has a speed of 500 that
  // no snapshot backs.
  EXPECT_EQ(estimate_remaining_seconds(*manager_, SystemStatus{0, 1, 0, 0, 500, 0, 0}),
            std::optional<std::uint64_t>(0));
  EXPECT_FALSE(logs.contains("status 'Pending'"));
  // Speed 0: nothing at all is read.
  logs.clear();
  EXPECT_EQ(estimate_remaining_seconds(*manager_, SystemStatus{}), std::nullopt);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SystemStatusReportConcurrencyTest, SendsTheStatusWithItsEstimate) {
  add({TaskStatus::Uploading, 1000, 0, 300});
  log::CaptureSink logs;
  const auto calls = report(false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, "upload-event");
  EXPECT_NE(calls[0].payload.find("\"event\":{\"type\":\"SystemStatusUpdated\",\"data\":{\"activeTasks\":1,"
                                  "\"pendingTasks\":0,\"totalUploadSpeed\":300,\"memoryUsage\":0,"
                                  "\"estimatedRemainingTime\":3}}"),
            std::string::npos)
      << calls[0].payload;
  EXPECT_TRUE(logs.contains(
      "Estimated remaining time calculation: 1000 bytes remaining, 300 bytes/s speed, 3 seconds "
      "estimated"));
  EXPECT_TRUE(logs.contains("System status update sent successfully"));
}

TEST_F(SystemStatusReportConcurrencyTest, RetriesTheStatusAndStillChecksForCompletion) {
  add({TaskStatus::Completed, 1, 1, 0});
  {
    log::CaptureSink logs;
    const auto calls = report(false, 2);
    ASSERT_EQ(calls.size(), 3u);
    // Two refusals and one success make three calls. The waits are checked as lower bounds,
    // because scheduling can lengthen a pause but must not shorten it.
    EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(100));
    EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(200));
    EXPECT_TRUE(logs.contains("Failed to emit system status update (attempt 1/3): window is gone"));
    EXPECT_TRUE(logs.contains("Failed to emit system status update (attempt 2/3): window is gone"));
    EXPECT_TRUE(logs.contains("System status update sent after 2 retries"));
  }
  log::CaptureSink logs;
  const auto calls = report(true, 4);  // three status attempts fail, then the single notice fails too
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(logs.contains("Failed to emit system status update after 3 attempts"));
  EXPECT_NE(calls[3].payload.find("AllTasksCompleted"), std::string::npos);
  EXPECT_TRUE(logs.contains("Failed to emit all tasks completed event to frontend: window is gone"));
}

TEST_F(SystemStatusReportConcurrencyTest, CompletionNoticeOnlyWhenNothingIsActiveOrPending) {
  struct Case {
    bool completion;
    std::vector<TaskStatus> present;
    bool notice;
  };
  // Paused tasks do not hold the notice back, while a queued or uploading one does. The status
  // goes out first, so the notice is calls[1] and the total is 2 with it and 1 without.
  const std::vector<Case> cases = {
      {true, {TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Paused}, true},
      {false, {TaskStatus::Completed}, false},
      {true, {TaskStatus::Completed, TaskStatus::Queued}, false},
      {true, {TaskStatus::Completed, TaskStatus::Uploading}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    for (TaskStatus s : c.present) add({s, 1, 0, 0});
    log::CaptureSink logs;
    const auto calls = report(c.completion);
    ASSERT_EQ(calls.size(), c.notice ? 2u : 1u);
    if (c.notice) {
      EXPECT_NE(calls[1].payload.find(
                    "{\"type\":\"AllTasksCompleted\",\"data\":{\"completedCount\":1,\"failedCount\":1}}"),
                std::string::npos);
      EXPECT_TRUE(
          logs.contains("All upload tasks completed. Active: 0, Pending: 0, Completed: 1, Failed: 1"));
    }
  }
}

TEST_F(SystemStatusReportConcurrencyTest, BusHandlerReportsOnlyForKindsThatChangeThePicture) {
  auto sink = std::make_shared<test::ScriptedSink>();
  const Uuid id = Uuid::new_v4();
  {
    asio::thread_pool threads(2);
    auto handler = spawn_system_status_update(sink, manager_, threads.get_executor());
    handler(new_event_envelope(event::TaskPaused{id}));
    handler(new_event_envelope(event::ChunkUploadStarted{id, 0, 5}));
    handler(new_event_envelope(event::TaskCreated{id, "/a", "b", 1}));
    handler(new_event_envelope(event::RetryTaskFailed{id, "f", "e", 1}));
    // A handler call can return before its report has run; joining first makes the count below
    // final.
    threads.join();
  }
  EXPECT_EQ(sink->calls().size(), 2u);
}

TEST_F(SystemStatusReportConcurrencyTest, ReportsStillWaitingWhenTheExecutorEndsKeepNothingAlive) {
  auto sink = std::make_shared<test::ScriptedSink>();
  const std::weak_ptr<test::ScriptedSink> sink_left = sink;
  const std::weak_ptr<StateManager> manager_left = manager_;
  {
    asio::io_context io;
    auto handler = spawn_system_status_update(std::move(sink), std::move(manager_), io.get_executor());
    const Uuid id = Uuid::new_v4();
    handler(new_event_envelope(event::TaskCreated{id, "/a", "b", 1}));
    handler(new_event_envelope(event::TaskCreated{id, "/a", "b", 1}));
    // Once both reports are due (they wait 50 ms), one pass of the loop takes up both: the first asks for
    // a reading, the second waits for it. The reading itself never runs.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(60));
    ASSERT_EQ(io.run_one(), 1u);
    ASSERT_EQ(io.run_one(), 1u);
    ASSERT_TRUE(sink_left.lock()->calls().empty());
  }
  // Sink and manager were moved into the handler, so the test holds weak references alone. Leaving
  // the block destroys the handler and then the io_context, which drops queued work without
  // running it. A reference cycle among waiting reports would keep these two alive.
  EXPECT_TRUE(sink_left.expired());
  EXPECT_TRUE(manager_left.expired());
}

}  // namespace
}  // namespace tessora::upload
