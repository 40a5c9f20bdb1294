/*
 * Exercises delivery of upload events to a frontend sink that can be told to fail: number of
 * attempts, waits, log lines and order. The two delivery tests build a handler with
 * spawn_frontend_emit on a thread pool, pass it envelopes, join the pool and only then look at the
 * calls the scripted sink recorded. The join matters because attempts and retries run on the
 * pool's threads. The last test pins the event type text that those log lines end with.
 */
#include "upload/store/event_delivery.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "store/scripted_sink.hpp"
#include "support/log.hpp"

namespace tessora::upload {
namespace {

using std::chrono::milliseconds;

// Each envelope gets its own metadata id, so a test can single one out by its payload. The kind is
// the same each time, which is why the expected log lines say Discriminant(2).
UploadEventEnvelope progress_envelope() {
  UploadProgress p;
  p.percentage = 50;
  return new_event_envelope(event::ProgressUpdated{Uuid::new_v4(), p});
}

// Keeps only the delivery target's records, so the exact comparison below isn't upset by lines
// logged elsewhere.
std::vector<std::string> lines_of(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == "sync_lib::upload::events")
      out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  }
  return out;
}

// With `failures` = 2 the sink refuses two calls and takes the third: two warnings, one INFO line,
// three calls. With 3 the last attempt fails too, so an ERROR line follows the third warning and
// no fourth call is made.
struct DeliveryCase {
  int failures;
  std::vector<std::string> lines;
  std::size_t calls;
};

TEST(EventDeliveryConcurrencyTest, AttemptsUpToThreeTimesWithGrowingWaitsAndLogsEachStep) {
  const std::string warn = "WARN Failed to emit event to frontend (attempt ";
  const std::string tail = "): window is gone. Event type: Discriminant(2)";
  const std::vector<DeliveryCase> cases = {
      {0, {}, 1},
      {1, {warn + "1/3" + tail, "INFO Event sent successfully after 1 retries"}, 2},
      {2, {warn + "1/3" + tail, warn + "2/3" + tail, "INFO Event sent successfully after 2 retries"}, 3},
      {3,
       {warn + "1/3" + tail, warn + "2/3" + tail, warn + "3/3" + tail,
        "ERROR Failed to emit event to frontend after 3 attempts. Event type: Discriminant(2)"},
       3},
  };
  for (const DeliveryCase& c : cases) {
    log::CaptureSink logs;
    auto sink = std::make_shared<test::ScriptedSink>(c.failures);
    const auto envelope = progress_envelope();
    {
      asio::thread_pool threads(2);
      spawn_frontend_emit(sink, threads.get_executor())(envelope);
      // Waits for pending retries as well; reading the log or the calls earlier would race with
      // them.
      threads.join();
    }
    EXPECT_EQ(lines_of(logs), c.lines) << c.failures;
    const auto calls = sink->calls();
    // Must be an ASSERT: calls[0] is read next.
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0].event, "upload-event");
    EXPECT_EQ(calls[0].payload, envelope.to_json());
    // 100 ms after the first failure, 200 ms after the second, nothing after the third.
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i].at - calls[i - 1].at, milliseconds(100 * i));
    }
    // The waits add up to 100 + 200 = 300 ms; the other 700 ms is slack for a loaded machine.
    if (calls.size() == 3) {
      EXPECT_LT(calls[2].at - calls[0].at, milliseconds(300 + 700));
    }
  }
}

TEST(EventDeliveryConcurrencyTest, FirstAttemptsKeepEmissionOrderAndARetryHoldsNothingBack) {
  auto sink = std::make_shared<test::ScriptedSink>();
  std::vector<UploadEventEnvelope> envelopes;
  for (int i = 0; i < 40; ++i) envelopes.push_back(progress_envelope());
  // Matching on the id makes only the first envelope fail, and on all of its attempts.
  sink->fail_when_payload_contains(envelopes[0].metadata.id);
  sink->jitter(std::chrono::microseconds(300));
  log::CaptureSink logs;
  {
    asio::thread_pool threads(4);
    auto handler = spawn_frontend_emit(sink, threads.get_executor());
    for (const auto& e : envelopes) handler(e);
    threads.join();
  }
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 40u + 2u);  // the failing one is tried three times
  // The first retry waits 100 ms, while 40 calls with 300 µs of jitter take about 12 ms. All first
  // attempts therefore come before the two retries, which land at 40 and 41.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(calls[i].payload, envelopes[i].to_json()) << i;
  EXPECT_EQ(calls[40].payload, envelopes[0].to_json());
  EXPECT_EQ(calls[41].payload, envelopes[0].to_json());
  EXPECT_TRUE(
      logs.contains("Failed to emit event to frontend after 3 attempts. Event type: Discriminant(2)"));
}

TEST(EventDeliveryConcurrencyTest, EventTypeNamesTheKindIndex) {
  // The number is part of the logged text, so moving either kind within the enum breaks this test.
  EXPECT_EQ(event_type_text(EventKind::TaskCreated), "Discriminant(0)");
  EXPECT_EQ(event_type_text(EventKind::AllTasksCompleted), "Discriminant(18)");
}

}  // namespace
}  // namespace tessora::upload
