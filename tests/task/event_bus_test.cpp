#include "upload/task/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace tessora::upload {
namespace {

const Uuid kTask = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kForwardWarning = "Failed to acquire read lock on target event bus for forwarding";

// Records what each handler saw, in call order.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> calls;  // handler number, envelope id
  EventHandler handler(int n) {
    return [this, n](const UploadEventEnvelope& e) {
      std::lock_guard lock(mutex);
      calls.emplace_back(n, e.metadata.id);
    };
  }
};

TEST(EventBusTest, HandlersRunInSubscriptionOrderWithOneEnvelopePerEmit) {
  EventBus bus;
  Seen seen;
  for (int n = 0; n < 3; ++n) bus.subscribe(seen.handler(n));
  EXPECT_EQ(bus.handler_count(), 3u);

  bus.emit(event::TaskPaused{kTask});
  bus.emit(event::TaskResumed{kTask});

  ASSERT_EQ(seen.calls.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen.calls[i].first, i % 3);
  EXPECT_EQ(seen.calls[0].second, seen.calls[2].second);  // all handlers share the envelope
  EXPECT_NE(seen.calls[0].second, seen.calls[3].second);  // each emit builds a new one
}

TEST(EventBusTest, BusWithoutHandlersAcceptsEvents) {
  EventBus bus;
  bus.emit(event::AllTasksCompleted{1, 0});
  EXPECT_EQ(bus.handler_count(), 0u);
}

TEST(EventBusTest, ThrowingHandlerDoesNotStopLaterHandlersOrReachEmitter) {
  EventBus bus;
  Seen seen;
  bus.subscribe([](const UploadEventEnvelope&) { throw std::runtime_error("handler bug"); });
  bus.subscribe(seen.handler(1));
  EXPECT_NO_THROW(bus.emit(event::TaskPaused{kTask}));
  EXPECT_EQ(seen.calls.size(), 1u);
}

TEST(EventBusForwardingTest, ForwardedEventGetsNewEnvelopeAndReachesTargetHandlersInOrder) {
  auto main_bus = std::make_shared<EventBus>();
  Seen seen;
  main_bus->subscribe(seen.handler(1));
  main_bus->subscribe(seen.handler(2));

  EventBus scheduler_bus;
  scheduler_bus.subscribe(forward_upload_event(main_bus));
  std::vector<UploadEventEnvelope> scheduler_side;
  scheduler_bus.subscribe([&](const UploadEventEnvelope& e) {
    // Runs after forwarding: the main bus's handlers have already seen the event.
    EXPECT_EQ(seen.calls.size(), 2u);
    scheduler_side.push_back(e);
  });

  scheduler_bus.emit(event::TaskCompleted{kTask, "https://x", 5});

  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[0].first, 1);
  EXPECT_EQ(seen.calls[1].first, 2);
  ASSERT_EQ(scheduler_side.size(), 1u);
  EXPECT_NE(seen.calls[0].second, scheduler_side[0].metadata.id);
  EXPECT_EQ(scheduler_side[0].event.kind(), EventKind::TaskCompleted);
}

TEST(EventBusLogTest, EachKindWritesItsLine) {
  using log::Level;
  const struct {
    UploadEvent event;
    Level level;
    std::string message;
  } cases[] = {
      {event::TaskCreated{kTask, "/f/a.bin", "sync/a", 3}, Level::Info,
       "Task created: " + kId + " for file: /f/a.bin"},
      {event::TaskStatusChanged{kTask, TaskStatus::Queued, TaskStatus::Uploading}, Level::Info,
       "Task " + kId + " status changed: Queued -> Uploading"},
      {event::TaskCompleted{kTask, "https://b/sync/a", 1500}, Level::Info,
       "Task " + kId + " completed in 1500ms, uploaded to: https://b/sync/a"},
      {event::TaskFailed{kTask, "Network error: reset", 2}, Level::Error,
       "Task " + kId + " failed (retry: 2): Network error: reset"},
      {event::RetryTaskCompleted{kTask, "f1", 10, "p1", "a.bin", "bin", "/x/a.bin", "sync/a.bin", "https://u",
                                 55, 1},
       Level::Info,
       "Retry task " + kId +
           " (file_id: f1, file_size: 10, parent_id: p1 original_name: a.bin, extension: bin, original_path: "
           "/x/a.bin, oss_name: sync/a.bin) completed in 55ms after 1 retries, uploaded to: https://u"},
      {event::RetryTaskFailed{kTask, "f1", "boom", 3}, Level::Error,
       "Retry task " + kId + " (file_id: f1) failed (retry: 3): boom"},
      {event::ChunkUploadFailed{kTask, 4, "timeout", 1}, Level::Warn,
       "Chunk 4 of task " + kId + " failed (retry: 1): timeout"},
      {event::AllTasksCompleted{7, 2}, Level::Info, "All upload tasks completed! Completed: 7, Failed: 2"},
      {event::TaskPaused{kTask}, Level::Debug, "Event: TaskPaused { task_id: " + kId + " }"},
      {event::BatchOperationCompleted{"b", 1, 0}, Level::Debug,
       R"(Event: BatchOperationCompleted { batch_id: "b", successful_count: 1, failed_count: 0 })"},
  };
  for (const auto& c : cases) {
    log::CaptureSink capture;
    log_upload_event(new_event_envelope(c.event));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << name(c.event.kind());
    EXPECT_EQ(records[0].level, c.level) << name(c.event.kind());
    EXPECT_EQ(records[0].target, "sync_lib::upload::events");
    EXPECT_EQ(records[0].message, c.message);
  }
}

// Emitters on the scheduler's bus race a subscription to the manager's bus: nothing is dropped, nothing
// blocks, and the late handler sees every event emitted after its subscription returned.
TEST(EventBusConcurrencyTest, ForwardingNeverDropsWhileTargetIsSubscribedTo) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;  // 10,000 in all
  log::CaptureSink capture;

  auto main_bus = std::make_shared<EventBus>();
  std::atomic<int> received{0};
  main_bus->subscribe([&](const UploadEventEnvelope&) { received.fetch_add(1, std::memory_order_relaxed); });

  EventBus scheduler_bus;
  scheduler_bus.subscribe(forward_upload_event(main_bus));

  std::atomic<int> late_received{0};
  std::atomic<bool> late_subscribed{false};
  std::atomic<int> emitted_after_subscribe{0};
  std::atomic<int> started{0};

  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads + 1) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const bool after = late_subscribed.load(std::memory_order_acquire);
        scheduler_bus.emit(
            event::ChunkUploadStarted{kTask, static_cast<std::uint64_t>(t * kPerThread + i), 1});
        if (after) emitted_after_subscribe.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  started.fetch_add(1);
  while (received.load() < 100) std::this_thread::yield();
  main_bus->subscribe(
      [&](const UploadEventEnvelope&) { late_received.fetch_add(1, std::memory_order_relaxed); });
  late_subscribed.store(true, std::memory_order_release);
  for (auto& th : emitters) th.join();

  EXPECT_EQ(received.load(), kThreads * kPerThread);
  EXPECT_GE(late_received.load(), emitted_after_subscribe.load());
  EXPECT_LE(late_received.load(), kThreads * kPerThread);
  EXPECT_FALSE(capture.contains(kForwardWarning));
}

}  // namespace
}  // namespace tessora::upload
