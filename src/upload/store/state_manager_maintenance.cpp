// StateManager: removal of old finished tasks, clearing the store, and the two background timers.
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/store/state_manager.hpp"

namespace tessora::upload {

namespace db = database;

namespace {

constexpr std::uint64_t kTickerKeep = 10000;
constexpr auto kCleanupPeriod = std::chrono::seconds(300);
constexpr auto kStatisticsPeriod = std::chrono::seconds(60);

// A periodic timer whose first tick fires at once; the next tick is awaited only after `work` has returned.
// Ticks are due at fixed times (start, start + period, ...); one already due fires at once. The pending wait
// owns the ticker, so it lives exactly as long as its executor keeps running it.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
         std::function<void()> work)
      : timer_(executor), due_(std::chrono::steady_clock::now()), period_(period), work_(std::move(work)) {}

  void arm() {
    timer_.expires_at(due_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->work_();
      self->due_ += self->period_;
      self->arm();
    });
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_;
  std::chrono::steady_clock::duration period_;
  std::function<void()> work_;
};

void run_ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
                std::function<void()> work) {
  std::make_shared<Ticker>(executor, period, std::move(work))->arm();
}

}  // namespace

void StateManager::start(const asio::any_io_executor& executor) const {
  log::info(kStateManagerTarget, "Starting state manager");
  run_ticker(executor, kCleanupPeriod,
             [manager = *this]() { (void)manager.cleanup_completed_tasks(kTickerKeep); });
  run_ticker(executor, kStatisticsPeriod, [manager = *this]() { manager.refresh_statistics(true); });
}

std::expected<std::uint64_t, CommandError> StateManager::cleanup_completed_tasks(std::uint64_t keep) const {
  std::vector<std::pair<Uuid, UtcTime>> finished;
  for (TaskStatus status : {TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Cancelled}) {
    auto snapshots = load_tasks_by_status(status);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    for (const TaskSnapshot& snapshot : *snapshots)
      finished.emplace_back(snapshot.task.id, snapshot.last_updated);
  }
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::uint64_t removed = 0;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(keep, finished.size()));
       i < finished.size(); ++i) {
    const Uuid& id = finished[i].first;
    auto deleted = db::delete_task_snapshot(db_, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted) continue;  // another caller removed it meanwhile
    if (auto row = db::delete_task_status_row(db_, id); !row) {
      log::warn(kStateManagerTarget, "Failed to delete task status for {}: {}", id.to_string(), row.error());
    }
    ++removed;
  }
  if (removed == 0) return 0;
  refresh_statistics(true);
  log::info(kStateManagerTarget, "Cleaned up {} completed tasks", removed);
  return removed;
}

std::expected<std::uint64_t, CommandError> StateManager::clear_all_tasks() const {
  auto removed = db::delete_all_upload_tasks(db_);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto cleared = db::clear_task_status_table(db_); !cleared) {
    log::warn(kStateManagerTarget, "Failed to clear upload task status records: {}", cleared.error());
  }
  refresh_statistics(true);
  log::info(kStateManagerTarget, "Cleared all {} tasks and their status records", *removed);
  return *removed;
}

}  // namespace tessora::upload
