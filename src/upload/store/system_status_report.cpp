/*
 * Turns upload events into delayed status reports for the interface. The handler starts a
 * StatusReport, which waits on its timer and then queues a callback with the StatusReader that its
 * handler's reports share. The reader refreshes the statistics on the executor and passes one
 * reading to each callback of the batch, whereupon the report serialises it, sends it and retries
 * on its own timer. A started report is owned only by its pending timer waits and queued
 * callbacks, so it disappears once its last step returns.
 */
#include "upload/store/system_status_report.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "support/log.hpp"
#include "upload/store/event_delivery.hpp"

namespace tessora::upload {

namespace {

constexpr int kMaxAttempts = 3;
constexpr auto kSettleDelay = std::chrono::milliseconds(50);
constexpr auto kRetryStep = std::chrono::milliseconds(100);

// Compares b with the room left above a, so the sum is formed only when it fits. With a at two
// below the maximum, b = 2 gives exactly the maximum and b = 3 is clamped to it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// What a report sends: the refreshed status and the estimate, read together.
struct StatusReading {
  SystemStatus status;
  std::optional<std::uint64_t> estimate;
};

// Reads the status for every report that asks: a request is served by the first reading that begins after
// it, so reports due at the same time share one reading instead of each recounting the whole store (a
// batch of new tasks makes one report per task). Readings run one at a time on the executor.
class StatusReader : public std::enable_shared_from_this<StatusReader> {
 public:
  using Done = std::function<void(const StatusReading&)>;
  StatusReader(std::shared_ptr<const StateManager> manager, asio::any_io_executor executor)
      : manager_(std::move(manager)), executor_(std::move(executor)) {}

  // While reading_ is set the callback only joins the queue; the end of the current reading picks
  // it up.
  void request(Done done) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
    if (!reading_) start_locked();
  }

 private:
  // Requires mutex_ to be held. The batch leaves waiting_ here, not when the posted work runs, so
  // a request arriving in between joins the next reading.
  void start_locked() {
    reading_ = true;
    asio::post(executor_, [self = shared_from_this(), batch = std::exchange(waiting_, {})]() mutable {
      self->manager_->refresh_statistics(false);
      StatusReading reading{self->manager_->get_system_status(), std::nullopt};
      reading.estimate = estimate_remaining_seconds(*self->manager_, reading.status);
      // Runs without the lock, so request() stays available meanwhile. Each callback makes its
      // report's first send attempt right here, so a slow sink delays the next reading.
      for (Done& done : batch) done(reading);
      // The flag drops only after the whole batch is served, which keeps readings from
      // overlapping. Because waiting_ is tested under the same lock, a concurrent request is
      // either seen here or finds reading_ false and starts a reading itself.
      std::lock_guard lock(self->mutex_);
      self->reading_ = false;
      if (!self->waiting_.empty()) self->start_locked();
    });
  }

  std::shared_ptr<const StateManager> manager_;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<Done> waiting_;
  bool reading_ = false;
};

// One report, from the settling delay to the completion notice. It must be held by a shared_ptr
// before start(), which works only once because it moves reader_ away.
class StatusReport : public std::enable_shared_from_this<StatusReport> {
 public:
  StatusReport(std::shared_ptr<EventSink> sink, std::shared_ptr<StatusReader> reader, bool all_done_candidate,
               const asio::any_io_executor& executor)
      : sink_(std::move(sink)),
        reader_(std::move(reader)),
        all_done_candidate_(all_done_candidate),
        timer_(executor) {}

  // The reader goes with the timer's handler: a report waiting in the reader must not own the reader, or
  // a reading that never runs (the executor ended first) would leave the two holding each other.
  void start() {
    timer_.expires_after(kSettleDelay);
    timer_.async_wait([self = shared_from_this(), reader = std::move(reader_)](const std::error_code& ec) {
      if (!ec) reader->request([self](const StatusReading& reading) { self->compute(reading); });
    });
  }

 private:
  // The envelope is serialised once, so retries send the same text. status_ is kept because
  // finish() judges by this reading, not by a newer one.
  void compute(const StatusReading& reading) {
    status_ = reading.status;
    payload_ = new_event_envelope(event::SystemStatusUpdated{status_.active_tasks, status_.pending_tasks,
                                                             status_.total_upload_speed, status_.memory_usage,
                                                             reading.estimate})
                   .to_json();
    send();
  }

  void send() {
    auto sent = sink_->emit(kUploadEventName, payload_);
    if (sent) {
      log::debug(kEventsTarget, "System status update sent successfully");
      if (failures_ > 0) log::info(kEventsTarget, "System status update sent after {} retries", failures_);
      finish();
      return;
    }
    ++failures_;
    log::warn(kEventsTarget, "Failed to emit system status update (attempt {}/{}): {}", failures_,
              kMaxAttempts, sent.error());
    // The count has just been raised, so the third failure ends here without another wait.
    // finish() still runs: a lost status update does not hold back the completion notice.
    if (failures_ >= kMaxAttempts) {
      log::error(kEventsTarget, "Failed to emit system status update after {} attempts", kMaxAttempts);
      finish();
      return;
    }
    timer_.expires_after(kRetryStep * failures_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->send();
    });
  }

  void finish() {
    if (!all_done_candidate_ || status_.active_tasks != 0 || status_.pending_tasks != 0) return;
    log::info(kEventsTarget, "All upload tasks completed. Active: {}, Pending: {}, Completed: {}, Failed: {}",
              status_.active_tasks, status_.pending_tasks, status_.completed_tasks, status_.failed_tasks);
    const std::string notice =
        new_event_envelope(event::AllTasksCompleted{status_.completed_tasks, status_.failed_tasks}).to_json();
    if (auto sent = sink_->emit(kUploadEventName, notice); !sent) {
      log::error(kEventsTarget, "Failed to emit all tasks completed event to frontend: {}", sent.error());
    }
  }

  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<StatusReader> reader_;
  bool all_done_candidate_;
  asio::steady_timer timer_;
  SystemStatus status_;
  std::string payload_;
  int failures_ = 0;
};

}  // namespace

// With a speed of 100, an uploading task at 400 of 1000 bytes and a queued one of 450 leave 600 +
// 450 = 1050 bytes, which gives 10 seconds.
std::optional<std::uint64_t> estimate_remaining_seconds(const StateManager& manager,
                                                        const SystemStatus& status) {
  if (status.total_upload_speed == 0) return std::nullopt;
  const auto uploading = manager.get_tasks_by_status(TaskStatus::Uploading);
  if (uploading.empty()) return 0;
  std::uint64_t remaining = 0;
  for (const TaskSnapshot& s : uploading) {
    const auto& p = s.progress;
    // Without the floor, a task reporting more bytes uploaded than its total would turn into a
    // huge count in the unsigned sum.
    remaining =
        saturating_add(remaining, p.uploaded_bytes > p.total_bytes ? 0 : p.total_bytes - p.uploaded_bytes);
  }
  for (TaskStatus waiting : {TaskStatus::Pending, TaskStatus::Queued}) {
    for (const TaskSnapshot& s : manager.get_tasks_by_status(waiting))
      remaining = saturating_add(remaining, s.progress.total_bytes);
  }
  // The division would also give 0; returning early just skips the log line.
  if (remaining == 0) return 0;
  const std::uint64_t estimate = remaining / status.total_upload_speed;
  log::debug(
      kEventsTarget,
      "Estimated remaining time calculation: {} bytes remaining, {} bytes/s speed, {} seconds estimated",
      remaining, status.total_upload_speed, estimate);
  return estimate;
}

void emit_system_status(std::shared_ptr<EventSink> sink, std::shared_ptr<const StateManager> manager,
                        bool all_done_candidate, const asio::any_io_executor& executor) {
  auto reader = std::make_shared<StatusReader>(std::move(manager), executor);
  std::make_shared<StatusReport>(std::move(sink), std::move(reader), all_done_candidate, executor)->start();
}

EventHandler spawn_system_status_update(std::shared_ptr<EventSink> sink,
                                        std::shared_ptr<const StateManager> manager,
                                        const asio::any_io_executor& executor) {
  auto reader = std::make_shared<StatusReader>(std::move(manager), executor);
  // Copies of the handler share one reader through the captured pointer, so their reports can
  // share readings too.
  return [sink = std::move(sink), reader = std::move(reader), executor](const UploadEventEnvelope& envelope) {
    bool completion = false;
    switch (envelope.event.kind()) {
      case EventKind::TaskCompleted:
      case EventKind::RetryTaskCompleted:
        completion = true;
        break;
      case EventKind::TaskCreated:
      case EventKind::TaskStatusChanged:
      case EventKind::ProgressUpdated:
      case EventKind::TaskFailed:
      case EventKind::RetryTaskFailed:
        break;
      default:
        return;
    }
    std::make_shared<StatusReport>(sink, reader, completion, executor)->start();
  };
}

}  // namespace tessora::upload
