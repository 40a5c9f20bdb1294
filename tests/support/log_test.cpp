/*
 * Sends records through the level functions and checks what the current sink received or what
 * reached standard error. The sink is shared by the whole process: a CaptureSink takes its place
 * while it lives and gives it back when it ends, and set_sink swaps it by hand and returns the one
 * before. Tests that swap by hand must therefore put the old sink back, or later tests would log
 * to the wrong place.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tessora::log {
namespace {

TEST(LogTest, CaptureSinkKeepsLevelTargetAndFormattedMessage) {
  CaptureSink capture;
  info("sync_lib::upload::events", "task {} started with {} parts", "abc", 3);
  error("sync_lib::db", "failed: {}", "disk full");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "sync_lib::upload::events");
  EXPECT_EQ(records[0].message, "task abc started with 3 parts");
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"task abc started with 3 parts", "failed: disk full"}));
  // Matches a part of a message: the full text here is "failed: disk full".
  EXPECT_TRUE(capture.contains("disk full"));
  EXPECT_FALSE(capture.contains("not logged"));

  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, LevelNamesAreUpperCase) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

TEST(LogTest, DefaultSinkWritesLevelTargetMessageLinesToStandardError) {
  // Capturing has to start before the first record. Debug is written as well, so the default sink
  // does not filter that level.
  testing::internal::CaptureStderr();
  warn("sync_lib::net", "retry {} of {}", 2, 5);
  debug("t", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN sync_lib::net: retry 2 of 5\nDEBUG t: x\n");
}

TEST(LogTest, DiscardedRecordsReachNoOutputUntilASinkIsInstalled) {
  testing::internal::CaptureStderr();
  auto previous = discard_records();
  info("sync_lib::env_loader", "Environment variables loaded at compile time (production mode)");
  error("t", "dropped too");
  {
    CaptureSink later;  // the outputs of the set-up
    info("t", "kept");
    EXPECT_EQ(later.messages(), std::vector<std::string>{"kept"});
  }
  // The end of the inner capture brings back discarding, not standard error, so this record must
  // vanish too.
  info("t", "dropped after the capture ended");
  set_sink(previous);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogTest, EndingCaptureRestoresPreviousSink) {
  // Captures nest like a stack: the inner one takes records away from the outer one instead of
  // copying them to it.
  CaptureSink outer;
  {
    CaptureSink inner;
    info("t", "inner");
  }
  info("t", "outer");
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

class CountingSink final : public Sink {
 public:
  void write(const Record&) override { ++count; }
  int count = 0;
};

TEST(LogTest, SetSinkReturnsPreviousAndNullRestoresStandardError) {
  auto counting = std::make_shared<CountingSink>();
  auto original = set_sink(counting);
  info("t", "one");
  EXPECT_EQ(counting->count, 1);
  // Null does not mean silence: it selects the standard error sink, and the call still hands back
  // the sink it replaced.
  EXPECT_EQ(set_sink(nullptr), counting);

  testing::internal::CaptureStderr();
  info("t", "back on stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO t: back on stderr\n");
  set_sink(original);
}

// Each thread logs its own number and a counter, such as "3:17", so all 1600 messages differ. The
// size check finds lost or extra records, and the set finds one that was stored twice in place of
// another.
TEST(LogConcurrencyTest, RecordsFromManyThreadsArriveWhole) {
  CaptureSink capture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) info("worker", "{}:{}", t, i);
    });
  }
  // All threads must finish before the messages are read, or the count would depend on timing.
  for (auto& thread : threads) thread.join();

  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), size_t{kThreads * kPerThread});
  std::set<std::string> unique(messages.begin(), messages.end());
  EXPECT_EQ(unique.size(), messages.size());
}

}  // namespace
}  // namespace tessora::log
