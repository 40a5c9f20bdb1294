/*
 * Keeps tasks in the database and a summary of them in memory. Saves and deletes go through the
 * database functions, then refresh_statistics recounts from the stored rows and publishes the
 * result, so the figures are not running counters that could drift. Task reads query the database
 * each time; the load functions return an error, while get_task, get_all_tasks and
 * get_tasks_by_status log it and answer empty. Copies share the summary and the channel, but each
 * holds a receiver of its own.
 */
#include "upload/store/state_manager.hpp"

#include <limits>
#include <mutex>

#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::upload {

namespace db = database;

namespace {
constexpr std::size_t kChannelCapacity = 1000;
}

void SystemStatus::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("activeTasks").number(active_tasks);
  w.key("pendingTasks").number(pending_tasks);
  w.key("completedTasks").number(completed_tasks);
  w.key("failedTasks").number(failed_tasks);
  w.key("totalUploadSpeed").number(total_upload_speed);
  w.key("memoryUsage").number(memory_usage);
  w.key("uptimeSeconds").number(uptime_seconds);
  w.end_object();
}

// receiver_ is built from channel_ and start_time_ from db_, so the members have to stay declared
// in that order. The manager's own receiver also means that a publish finds a live receiver and is
// kept.
StateManager::StateManager(db::TaskDbPool db)
    : db_(std::move(db)),
      shared_(std::make_shared<Shared>()),
      channel_(kChannelCapacity),
      receiver_(channel_.subscribe()),
      start_time_(db_.clock().steady_now()) {}

// A receiver cannot be copied, so the copy subscribes anew and sees only envelopes published from
// now on; the start time is taken over, so uptime does not restart.
StateManager::StateManager(const StateManager& other)
    : db_(other.db_),
      shared_(other.shared_),
      channel_(other.channel_),
      receiver_(channel_.subscribe()),
      start_time_(other.start_time_) {}

StateManager& StateManager::operator=(const StateManager& other) {
  if (this != &other) {
    db_ = other.db_;
    shared_ = other.shared_;
    channel_ = other.channel_;
    // Has to follow the assignment of channel_, or the subscription would be to the old channel;
    // assigning the new receiver also releases the old one.
    receiver_ = channel_.subscribe();
    start_time_ = other.start_time_;
  }
  return *this;
}

void StateManager::publish(const UploadEventEnvelope& envelope) const {
  // Nobody may be listening; that is not a failure of the caller.
  (void)channel_.publish(envelope);
}

std::expected<std::optional<TaskSnapshot>, CommandError> StateManager::load_task_snapshot(
    const Uuid& task_id) const {
  auto text = db::get_task_snapshot(db_, task_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<TaskSnapshot>{};
  auto snapshot = TaskSnapshot::parse(**text);
  if (snapshot) return std::optional<TaskSnapshot>(std::move(*snapshot));
  // A text that does not parse is deleted and answered as no task, so this read can change the
  // database. The outcome of the delete does not alter the answer. load_all_tasks, in contrast,
  // skips such a row and leaves it stored.
  log::warn(kStateManagerTarget, "Failed to deserialize task snapshot for {}: {}", task_id.to_string(),
            snapshot.error().text());
  (void)db::delete_task_snapshot(db_, task_id);
  return std::optional<TaskSnapshot>{};
}

std::expected<std::vector<TaskSnapshot>, CommandError> StateManager::load_tasks_by_status(
    TaskStatus status) const {
  // The status table only proposes candidates; each one's snapshot is then loaded and decides.
  auto ids = db::get_task_id_strings_by_status(db_, name(status));
  if (!ids) {
    log::error(kStateManagerTarget, "Failed to get tasks by status {} from database: {}", name(status),
               ids.error());
    return std::unexpected(std::move(ids.error()));
  }
  std::vector<TaskSnapshot> snapshots;
  for (const std::string& text : *ids) {
    auto id = Uuid::parse(text);
    if (!id) continue;
    auto snapshot = load_task_snapshot(*id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The two rows are written by separate statements, so a status row can lag behind: one that
    // still says uploading for a task whose snapshot says completed is left out here.
    if (!*snapshot || (*snapshot)->task.status != status) continue;
    snapshots.push_back(std::move(**snapshot));
  }
  return snapshots;
}

std::expected<std::vector<TaskSnapshot>, CommandError> StateManager::load_all_tasks() const {
  auto stored = db::get_all_task_snapshots(db_);
  if (!stored) {
    // Only a file without the table reads as empty: any other failure (a damaged file) is the answer.
    if (stored.error().display().find("no such table") != std::string::npos) {
      log::debug(kStateManagerTarget, "Database tables not yet created, returning empty task list");
      return std::vector<TaskSnapshot>{};
    }
    return std::unexpected(std::move(stored.error()));
  }
  std::vector<TaskSnapshot> snapshots;
  for (const auto& [id, text] : *stored) {
    auto snapshot = TaskSnapshot::parse(text);
    if (!snapshot) {
      log::warn(kStateManagerTarget, "Failed to deserialize task snapshot for {}: {}", id.to_string(),
                snapshot.error().text());
      continue;
    }
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

std::vector<TaskSnapshot> StateManager::get_all_tasks() const {
  auto all = load_all_tasks();
  if (all) return std::move(*all);
  log::warn(kStateManagerTarget, "Failed to get all tasks from database: {}", all.error());
  return {};
}

std::optional<TaskSnapshot> StateManager::get_task(const Uuid& task_id) const {
  auto snapshot = load_task_snapshot(task_id);
  if (snapshot) return std::move(*snapshot);
  log::warn(kStateManagerTarget, "Failed to get task {} from database: {}", task_id.to_string(),
            snapshot.error());
  return std::nullopt;
}

std::vector<TaskSnapshot> StateManager::get_tasks_by_status(TaskStatus status) const {
  auto snapshots = load_tasks_by_status(status);
  if (snapshots) return std::move(*snapshots);
  log::warn(kStateManagerTarget, "Failed to get tasks by status {} from database: {}", name(status),
            snapshots.error());
  return {};
}

std::expected<void, CommandError> StateManager::delete_task(const Uuid& task_id) const {
  // The snapshot goes first. If that fails, nothing has changed and the caller gets the error;
  // once it is gone, upsert_stored_task_status can no longer bring the status row back. A failure
  // on the status row is only logged.
  if (auto removed = db::delete_task_snapshot(db_, task_id); !removed)
    return std::unexpected(std::move(removed.error()));
  if (auto row = db::delete_task_status_row(db_, task_id); !row) {
    log::warn(kStateManagerTarget, "Failed to delete task status for {}: {}", task_id.to_string(),
              row.error());
  }
  refresh_statistics(true);
  return {};
}

std::expected<void, CommandError> StateManager::save_task_state(UploadTask task,
                                                                const UploadProgress& progress) const {
  TaskSnapshot snapshot{std::move(task), progress, db_.clock().now()};
  auto text = snapshot.to_json();
  // A task that cannot be serialised returns before anything is written.
  if (!text) return std::unexpected(CommandError::serialization(text.error().message()));
  // The task argument has been moved from, so the id is taken from the snapshot.
  const Uuid& id = snapshot.task.id;
  if (auto saved = db::save_task_snapshot(db_, id, *text); !saved) return saved;
  // The conditional upsert matters when another thread deletes the task between these two writes:
  // it then changes no row, and that counts as success.
  if (auto row = db::upsert_stored_task_status(db_, id, name(snapshot.task.status)); !row) {
    log::warn(kStateManagerTarget, "Failed to sync task status for {}: {}", id.to_string(), row.error());
  }
  refresh_statistics(true);
  return {};
}

std::vector<std::expected<void, CommandError>> StateManager::save_task_states(
    std::span<const std::pair<UploadTask, UploadProgress>> tasks) const {
  std::vector<std::expected<void, CommandError>> results;
  results.reserve(tasks.size());
  std::vector<db::TaskRecord> records;
  std::vector<std::size_t> record_of;  // results index of each record
  records.reserve(tasks.size());
  for (const auto& [task, progress] : tasks) {
    TaskSnapshot snapshot{task, progress, db_.clock().now()};
    auto text = snapshot.to_json();
    if (!text) {
      results.emplace_back(std::unexpected(CommandError::serialization(text.error().message())));
      continue;
    }
    // Remembers which result a record belongs to, as failed tasks get a result but no record. With
    // three tasks and the second failing to serialise, record_of is {0, 2}, so outcome 1 is
    // written to results[2].
    record_of.push_back(results.size());
    results.emplace_back();
    records.push_back({task.id, std::move(*text), std::string(name(task.status))});
  }
  auto outcomes = db::save_task_records(db_, records);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (!outcome.snapshot) {
      results[record_of[i]] = std::unexpected(std::move(outcome.snapshot.error()));
    } else if (!outcome.status) {
      log::warn(kStateManagerTarget, "Failed to sync task status for {}: {}", records[i].task_id.to_string(),
                outcome.status.error());
    }
  }
  // One refresh and one broadcast serve the whole list, even when some of its tasks failed.
  if (!tasks.empty()) refresh_statistics(true);
  return results;
}

SystemStatus StateManager::get_system_status() const {
  // Readers can share this lock but wait while a refresh holds it; they get a copy of the figures
  // as of the last refresh, uptime included.
  std::shared_lock lock(shared_->status_mutex);
  return shared_->status;
}

void StateManager::refresh_statistics(bool broadcast) const {
  // Held across the queries and the publish, so refreshes run one after another and an older count
  // cannot overwrite a newer one. Nothing called from here may take status_mutex again, or it
  // would deadlock.
  std::unique_lock lock(shared_->status_mutex);
  SystemStatus& s = shared_->status;
  if (auto counts = db::count_tasks_by_status(db_)) {
    s.active_tasks = counts->uploading;
    // Queued tasks count as pending: 3 pending and 2 queued give 5.
    s.pending_tasks = counts->pending + counts->queued;
    s.completed_tasks = counts->completed;
    s.failed_tasks = counts->failed;
  } else {
    // When counting fails the figures drop to zero instead of keeping old values.
    s.active_tasks = s.pending_tasks = s.completed_tasks = s.failed_tasks = 0;
  }
  s.total_upload_speed = 0;
  if (auto uploading = load_tasks_by_status(TaskStatus::Uploading)) {
    for (const TaskSnapshot& snapshot : *uploading) {
      const std::uint64_t speed = snapshot.progress.speed;
      // The sum stops at the maximum instead of wrapping: with 10 left below it, a speed of 25
      // exceeds room and the total becomes the maximum.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - s.total_upload_speed;
      s.total_upload_speed =
          speed > room ? std::numeric_limits<std::uint64_t>::max() : s.total_upload_speed + speed;
    }
  }
  s.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(db_.clock().steady_now() - start_time_).count());
  if (broadcast) {
    publish(new_event_envelope(event::SystemStatusUpdated{
        s.active_tasks, s.pending_tasks, s.total_upload_speed, s.memory_usage, std::nullopt}));
  }
}

std::map<std::string, std::uint64_t> StateManager::get_task_statistics() const {
  auto counts = db::count_tasks_by_status(db_);
  // A failed count gives an empty map, while a successful one holds all seven names, zeros
  // included, so a caller can tell the two apart.
  if (!counts) return {};
  return {{"Pending", counts->pending},    {"Queued", counts->queued},       {"Uploading", counts->uploading},
          {"Paused", counts->paused},      {"Completed", counts->completed}, {"Failed", counts->failed},
          {"Cancelled", counts->cancelled}};
}

}  // namespace tessora::upload
