// StateManager: the keeper of stored task state. Reads stored snapshots (deleting unreadable ones on a
// single read), lists and deletes tasks, keeps the cached `SystemStatus` and the per-task progress cache,
// turns every upload event into writes of the stored snapshot and status row, removes old finished tasks,
// and runs the 60 s statistics and 300 s clean-up timers. It republishes every handled envelope on its own
// broadcast channel (capacity 1000) and publishes a SystemStatusUpdated after each broadcasting refresh.
//
// Owns no table and no SQL: everything goes through upload/store/database/. It never talks to the interface
// (event_delivery.hpp and system_status_report.hpp do).
//
// Thread safety: a StateManager is a handle; copies share the pool, cached status, progress cache and
// channel (each copy has its own receiver). Every member may be called from any thread at once; the
// database serialises writes. Members block on SQLite: call them from the blocking pool, never the GTK
// thread. Event writes are ordered by the strand of spawn_state_manager_handler.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/json.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/envelope_channel.hpp"
#include "upload/task/error.hpp"
#include "upload/task/event_bus.hpp"
#include "upload/task/events.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

inline constexpr std::string_view kStateManagerTarget = "sync_lib::upload::state_manager";

// The overall picture the interface shows; camelCase in JSON.
struct SystemStatus {
  std::uint64_t active_tasks = 0;        // rows "Uploading"
  std::uint64_t pending_tasks = 0;       // rows "Pending" + rows "Queued"
  std::uint64_t completed_tasks = 0;     // rows "Completed"
  std::uint64_t failed_tasks = 0;        // rows "Failed"
  std::uint64_t total_upload_speed = 0;  // sum of progress.speed of the stored Uploading snapshots
  std::uint64_t memory_usage = 0;        // nothing measures memory
  std::uint64_t uptime_seconds = 0;      // whole seconds from creation to the last refresh

  // {"activeTasks":..,"pendingTasks":..,"completedTasks":..,"failedTasks":..,"totalUploadSpeed":..,
  // "memoryUsage":..,"uptimeSeconds":..}.
  void write_json(json::Writer& w) const;
  friend bool operator==(const SystemStatus&, const SystemStatus&) = default;
};

class StateManager {
 public:
  // No I/O; cannot fail. Times ("now") come from the pool's clock.
  explicit StateManager(database::TaskDbPool db);
  // Shares everything with `other` and subscribes a receiver of its own.
  StateManager(const StateManager& other);
  StateManager& operator=(const StateManager& other);
  StateManager(StateManager&&) noexcept = default;
  StateManager& operator=(StateManager&&) noexcept = default;
  ~StateManager() = default;

  [[nodiscard]] const database::TaskDbPool& db() const { return db_; }
  // This handle's receiver of the republished envelopes (nothing in the system reads it; tests do).
  [[nodiscard]] EnvelopeReceiver& events() { return receiver_; }

  // ---- Queries and deletion

  // The stored snapshot, or none. An unreadable one logs WARN "Failed to deserialize task snapshot for <id>:
  // <reader error>", is deleted and reads as none. Database errors are returned.
  [[nodiscard]] std::expected<std::optional<TaskSnapshot>, CommandError> load_task_snapshot(
      const Uuid& task_id) const;
  // The snapshots of the rows with `status` whose stored `task.status` agrees, in row order. An id query
  // failure logs ERROR "Failed to get tasks by status <S> from database: <error>" and is returned.
  [[nodiscard]] std::expected<std::vector<TaskSnapshot>, CommandError> load_tasks_by_status(
      TaskStatus status) const;
  // Every readable snapshot in key order (unreadable ones logged at WARN and kept); a database without
  // tables ("no such table") gives an empty list, every other read failure is returned.
  [[nodiscard]] std::expected<std::vector<TaskSnapshot>, CommandError> load_all_tasks() const;
  // load_all_tasks without the list: each readable snapshot handed to `visit` as it is read, in key order.
  // On an error (returned) no further snapshot is visited; a database without tables visits none.
  [[nodiscard]] std::expected<void, CommandError> visit_all_tasks(
      const std::function<void(TaskSnapshot&)>& visit) const;
  // The loads above with errors logged at WARN and answered as none / empty.
  [[nodiscard]] std::vector<TaskSnapshot> get_all_tasks() const;
  [[nodiscard]] std::optional<TaskSnapshot> get_task(const Uuid& task_id) const;
  [[nodiscard]] std::vector<TaskSnapshot> get_tasks_by_status(TaskStatus status) const;
  // Deletes the snapshot (its error is returned) and the status row (its error only warns), then refreshes.
  [[nodiscard]] std::expected<void, CommandError> delete_task(const Uuid& task_id) const;

  // Stores a new snapshot of `task` with `progress` and last_updated = now, writes its status row (a failure
  // only warns) and refreshes. Errors: Serialization for the JSON, or the snapshot write's.
  [[nodiscard]] std::expected<void, CommandError> save_task_state(UploadTask task,
                                                                  const UploadProgress& progress) const;
  // save_task_state for a list of new tasks: every snapshot and status row in one transaction
  // (database::save_task_records), the same warnings, then one refresh for the whole list. One result per
  // task, in order.
  [[nodiscard]] std::vector<std::expected<void, CommandError>> save_task_states(
      std::span<const std::pair<UploadTask, UploadProgress>> tasks) const;

  // ---- Statistics

  [[nodiscard]] SystemStatus get_system_status() const;
  // Recounts the status rows and sums the Uploading speeds into the cached status (failures count as 0);
  // with `broadcast`, publishes a SystemStatusUpdated envelope (no estimate). Never fails.
  void refresh_statistics(bool broadcast) const;
  // "Pending" ... "Cancelled" -> count, all seven present; empty when the count fails.
  [[nodiscard]] std::map<std::string, std::uint64_t> get_task_statistics() const;

  // ---- Event handling

  // Writes what the envelope's event means for its task (status, error, upload id, part, progress), then
  // republishes the envelope. Never fails: every failure is logged at WARN. Writes go only to a task whose
  // snapshot is stored (the status row included), so late events of a deleted task leave no row behind.
  void handle_event(const UploadEventEnvelope& envelope) const;
  // handle_event for each envelope, in order, with the same writes, warnings and republishing; but the
  // status changes of consecutive TaskStatusChanged envelopes (a pause of many tasks) are written in one
  // transaction and followed by one refresh, then those envelopes are republished in order. When that
  // transaction fails as a whole, each of them is handled alone. With `refresh_owed`, no refresh runs:
  // it is set to true when one is due, and the caller runs one refresh for all of them.
  void handle_events(std::span<const UploadEventEnvelope> envelopes, bool* refresh_owed = nullptr) const;
  // The progress step of handle_event: cache, patch six progress fields, refresh.
  void update_task_progress(const Uuid& task_id, const UploadProgress& progress) const;
  // The stored snapshot with the cached progress laid over it, or none when nothing is cached or stored.
  [[nodiscard]] std::optional<TaskSnapshot> get_cached_task_snapshot(const Uuid& task_id) const;

  // A write the store refuses for now (busy file, full disk: database::store_refused) is kept, the latest
  // of each field per task, and written again before the next events are handled and by
  // write_held_state; a later write of the same field replaces it. A completion (TaskCompleted,
  // RetryTaskCompleted) goes to `handler` once its task's Completed state is stored, never before; one
  // whose state is kept goes when the kept write is taken. Without a handler completions go nowhere.
  void announce_completions_to(EventHandler handler) const;
  // Writes the kept writes again, oldest task first, until the store refuses one; then announces the
  // completions whose state is now stored. True when nothing is kept any more.
  bool write_held_state() const;
  // True while some refused write is kept.
  [[nodiscard]] bool holds_state() const;

  // ---- Maintenance

  // Starts the clean-up timer (300 s, keep 10000) and the statistics timer (60 s), both ticking at once and
  // running on `executor` until it stops. Call once, on the upload manager's instance.
  void start(const asio::any_io_executor& executor) const;
  // Removes the finished tasks beyond the newest `keep` by last_updated (stable on ties); yields how many.
  [[nodiscard]] std::expected<std::uint64_t, CommandError> cleanup_completed_tasks(std::uint64_t keep) const;
  // Removes every snapshot and status row (checkpoints stay); yields the rows removed.
  [[nodiscard]] std::expected<std::uint64_t, CommandError> clear_all_tasks() const;

 private:
  // The writes of one task the store refused, latest of each field.
  struct HeldStatus {
    TaskStatus status = TaskStatus::Pending;
    bool retry = false;
    std::optional<std::string> error;  // a failed task's error text
  };
  struct HeldWrites {
    std::optional<HeldStatus> status;
    std::optional<std::string> upload_id;
    std::map<std::uint64_t, std::string> parts;  // part index -> ETag
    std::optional<UploadProgress> progress;
    [[nodiscard]] bool empty() const { return !status && !upload_id && parts.empty() && !progress; }
  };

  struct Shared {
    std::shared_mutex status_mutex;  // held for a whole refresh
    SystemStatus status;
    std::shared_mutex progress_mutex;
    std::unordered_map<Uuid, UploadProgress> progress_cache;

    std::mutex held_mutex;  // guards the three members below; never held across a database call
    std::map<Uuid, HeldWrites> held;
    std::vector<UploadEventEnvelope> held_announcements;  // completions waiting for their kept state
    EventHandler announce;
    std::atomic<bool> store_full{false};  // a write was refused for want of room
  };

  // Where a handled event's statistics refresh goes: run at once, or owed to the caller.
  struct Refresh {
    bool* owed = nullptr;
  };
  void refresh(Refresh due) const;
  void handle_one(const UploadEventEnvelope& envelope, Refresh due) const;
  // The status write (with a failed task's error first); kept when the store refuses it.
  void write_status(const Uuid& task_id, TaskStatus status, bool retry, Refresh due,
                    const std::optional<std::string>& error = std::nullopt) const;
  // True when the store refused the write for now (database::store_refused); notes a full disk.
  [[nodiscard]] bool refused_write(const CommandError& error) const;
  // Edits the kept writes of one task; an entry left empty is removed.
  template <class Edit>
  void edit_held(const Uuid& task_id, Edit&& edit) const;
  // Hands a completion to the announcer now, or keeps it while its task's status write is kept.
  void announce_or_hold(const UploadEventEnvelope& envelope) const;
  void update_progress(const Uuid& task_id, const UploadProgress& progress, Refresh due) const;
  void publish(const UploadEventEnvelope& envelope) const;

  database::TaskDbPool db_;
  std::shared_ptr<Shared> shared_;
  EnvelopeChannel channel_;
  EnvelopeReceiver receiver_;
  std::chrono::steady_clock::time_point start_time_;
};

// The bus handler that hands the envelopes to `manager.handle_events` on one strand of `executor`, so the
// events reach the database in emission order without holding up the emitter. Envelopes that arrive while
// a hand-over is under way are queued (never dropped) and go together in the next one. The statistics
// refreshes the envelopes call for run once, when no envelope is waiting: a busy stream of events costs
// one count per drained queue instead of one per event, and the last state is always published.
// `then`, when given, is called with each envelope once its hand-over has written it (on the strand), so
// a reader of the stored state it starts finds that envelope's change.
[[nodiscard]] EventHandler spawn_state_manager_handler(StateManager manager,
                                                       const asio::any_io_executor& executor,
                                                       EventHandler then = {});

// The stored form of an event's plain error text: a CommandError whose display text is that text (the
// variant is recovered from a known display prefix; any other text is kept whole as an Upload message).
[[nodiscard]] CommandError stored_task_error(std::string_view text);

}  // namespace tessora::upload
