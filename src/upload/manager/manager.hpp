// UploadManager: the facade of the upload core for the commands and the shell. Builds and wires both event
// buses, the checkpoint store, its own state manager and the task scheduler; plans and stores new tasks;
// reads stored tasks; and turns pause, resume, cancel, retry and delete into checkpoint work plus one
// scheduler message.
//
// It never changes a running task itself (the scheduler owns them) and never writes SQL (the store and the
// checkpoint manager do). Log target "sync_lib::upload::manager".
//
// Thread safety: an UploadManager is a handle; copies share everything. Every member may be called from any
// thread at once; members block on SQLite (and resume on a whole-file MD5), so call them from the worker or
// blocking pool, never the GTK thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "upload/manager/checkpoint.hpp"
#include "upload/manager/config.hpp"
#include "upload/scheduler/scheduler.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/event_sink.hpp"
#include "upload/store/state_manager.hpp"
#include "upload/task/event_bus.hpp"
#include "upload/transfer/transfer.hpp"

namespace tessora::upload {

inline constexpr std::string_view kManagerTarget = "sync_lib::upload::manager";

// What the shell hands the manager: the interface channel, the two pools and the transfer.
struct UploadRuntime {
  std::shared_ptr<EventSink> sink;         // REQUIRES: not null
  asio::any_io_executor workers;           // event handlers, timers, hooks
  asio::any_io_executor blocking;          // runners and their part uploads
  std::shared_ptr<TaskTransfer> transfer;  // REQUIRES: not null
  support::Sleeper* sleeper = nullptr;     // the dispatch tick's wait; null: the thread sleeper
  support::Clock* clock = nullptr;         // the dispatch tick's clock; null: the system clock
};

// One stored record of a paused task turned back into the task to hand the scheduler: the task, none when
// it is skipped (WARN "Task <id> is not in Paused status, skipping restoration" or "File for task <id> no
// longer exists at <path>, skipping restoration"), or Database "Invalid task ID <text>: <reason>" /
// "Failed to deserialize task snapshot for <id>: <reader error>".
[[nodiscard]] std::expected<std::optional<UploadTask>, CommandError> restore_paused_task(
    std::string id_text, std::string_view snapshot);

// The bus handler that starts the removal of a task's checkpoint after TaskCompleted (INFO "Received
// TaskCompleted event for task <id>, starting checkpoint cleanup"); ignores every other kind.
[[nodiscard]] EventHandler on_task_completed_cleanup(std::shared_ptr<CheckpointManager> checkpoints,
                                                     asio::any_io_executor executor);

class UploadManager {
 public:
  // Validates `config` (failure: Unknown with the message, nothing built, nothing logged), wires the
  // manager's bus (log, interface, system status, state manager) and the scheduler's (forwarder), restores
  // the tasks whose status row reads "Paused", hands the scheduler every task whose status row (and
  // snapshot) reads "Pending" or "Queued" to be queued again in creation order (INFO "Loaded <n> waiting
  // tasks for scheduler initialization"), and builds the scheduler. Starts nothing.
  [[nodiscard]] static std::expected<UploadManager, CommandError> create(UploadConfig config,
                                                                         database::TaskDbPool pool,
                                                                         UploadRuntime runtime);

  // Readies the checkpoint store, starts the state manager's timers, appends the completed-task listener to
  // the manager's bus and starts the scheduler (listener first, so no completion can pass it by). Logs
  // "Starting upload manager" first and "Upload manager started successfully" last. Always succeeds.
  [[nodiscard]] std::expected<void, CommandError> start() const;
  // Stops the scheduler (loops, runs) and waits for its runners. For the exit path and tests.
  void stop() const;

  // Plans the task (part size per choose_part_size), stores its snapshot and status row, hands it to the
  // scheduler and logs INFO "Created upload task: <id>". Errors: the store's; Upload "Failed to add task:
  // channel closed" (the stored rows then stay).
  [[nodiscard]] std::expected<Uuid, CommandError> create_task(std::string file_path, std::string remote_path,
                                                              std::uint64_t file_size, TaskPriority priority,
                                                              std::optional<Metadata> metadata) const;

  // One file of create_tasks.
  struct NewTask {
    std::string file_path;
    std::string remote_path;
    std::uint64_t file_size = 0;
    TaskPriority priority = TaskPriority::Normal;
    std::optional<Metadata> metadata;
  };
  // create_task for each file, in order, with the same results, logs and hand-over, but the snapshots and
  // status rows of the whole list go to the store in one transaction (StateManager::save_task_states) and
  // the statistics are refreshed once. A task whose store write failed is not handed over.
  [[nodiscard]] std::vector<std::expected<Uuid, CommandError>> create_tasks(std::vector<NewTask> files) const;

  // ---- Stored tasks (one task: never fails, problems are logged by the state manager)
  [[nodiscard]] std::optional<UploadTask> get_task(const Uuid& id) const;
  [[nodiscard]] std::optional<TaskSnapshot> get_task_snapshot(const Uuid& id) const;
  // The lists answer the store's Database error when it cannot be read (an empty list only for a file
  // without tables); a snapshot that does not parse is left out.
  [[nodiscard]] std::expected<std::vector<TaskSnapshot>, CommandError> get_all_tasks() const;
  [[nodiscard]] std::expected<std::vector<TaskSnapshot>, CommandError> get_tasks_by_status(
      TaskStatus status) const;
  // Ids of the status rows reading exactly `status`, as stored. Database errors are returned.
  [[nodiscard]] std::expected<std::vector<std::string>, CommandError> get_task_ids_by_status(
      std::string_view status) const;

  // ---- Control. Each answers once its message is queued; "channel closed" becomes Upload
  // "Failed to <pause|resume|cancel|retry> task: channel closed".

  // A task stored as Uploading gets a checkpoint first (keeping its upload id); a failed save is returned
  // and nothing is sent. Then Pause; INFO "Paused task: <id>". An unknown id is no error.
  [[nodiscard]] std::expected<void, CommandError> pause_task(const Uuid& id) const;
  // pause_task for each id, in order, with the same checkpoints, results and log lines, but the stored
  // Uploading tasks are found in one query of the status rows and every pause travels in one scheduler
  // message (one pass over its queue). One result per id.
  [[nodiscard]] std::vector<std::expected<void, CommandError>> pause_tasks(std::span<const Uuid> ids) const;
  // TaskNotFound for an id with no stored task. Checks the checkpoint (INFO "Found valid checkpoint for
  // task: <id>, resuming from <p>%", or INFO "Invalid checkpoint found for task: <id>, will restart upload"
  // and its removal), then Resume carrying the stored task, so a stored Pending or Queued task that the
  // scheduler does not hold is queued; INFO "Resumed task: <id>".
  [[nodiscard]] std::expected<void, CommandError> resume_task(const Uuid& id) const;
  // Cancel; INFO "Cancelled task: <id>". Touches no store.
  [[nodiscard]] std::expected<void, CommandError> cancel_task(const Uuid& id) const;
  // TaskNotFound for an id with no stored task; else Retry carrying the stored task, so a task from before
  // the last start is retried too (a Failed one) or queued (a Pending or Queued one the scheduler does not
  // hold); INFO "Retrying task: <id>".
  [[nodiscard]] std::expected<void, CommandError> retry_task(const Uuid& id) const;
  // Cancel, checkpoint removal, stored rows removal, in this order (the first error ends it); INFO
  // "Deleted task: <id>". An id with nothing stored succeeds.
  [[nodiscard]] std::expected<void, CommandError> delete_task(const Uuid& id) const;
  // Cancel of a task whose records are about to go (delete, clean-up, clear): the multipart uploads its
  // stored snapshot and checkpoint name go with it, whether or not the scheduler holds the task.
  [[nodiscard]] std::expected<void, CommandError> discard_task(const Uuid& id) const;
  // The same with the uploads read before (from stored_uploads).
  [[nodiscard]] std::expected<void, CommandError> discard_task(
      const Uuid& id, std::vector<command::StoredUpload> uploads) const;
  // The multipart uploads the task's stored snapshot (unless Completed) and checkpoint name.
  [[nodiscard]] std::vector<command::StoredUpload> stored_uploads(const Uuid& id) const;

  // ---- Checkpoint helpers
  // Builds a checkpoint from the stored task (nothing when none) with `upload_id`, or the task's own when
  // none is given; INFO "Saved checkpoint for task: <id>".
  [[nodiscard]] std::expected<void, CommandError> save_checkpoint(const Uuid& id,
                                                                  std::optional<std::string> upload_id) const;
  // Before a pause: the checkpoint of a task stored as Uploading, with its stored upload id; nothing else.
  [[nodiscard]] std::expected<void, CommandError> save_pause_checkpoint(const Uuid& id) const;
  [[nodiscard]] std::expected<std::optional<CheckpointInfo>, CommandError> load_checkpoint(
      const Uuid& id) const;
  [[nodiscard]] bool validate_checkpoint(const CheckpointInfo& checkpoint) const;
  [[nodiscard]] std::expected<void, CommandError> remove_checkpoint(const Uuid& id) const;

  [[nodiscard]] const TaskScheduler& scheduler() const { return scheduler_; }
  [[nodiscard]] const StateManager& state_manager() const { return *state_manager_; }
  [[nodiscard]] const std::shared_ptr<CheckpointManager>& checkpoint_manager() const { return checkpoints_; }
  [[nodiscard]] const std::shared_ptr<EventBus>& event_bus() const { return event_bus_; }
  // What the interface is told: every envelope of event_bus() as it comes, but a completion only once the
  // task's Completed state is stored (so a task announced Completed never runs again after a crash).
  [[nodiscard]] const std::shared_ptr<EventBus>& announcements() const { return announcements_; }
  [[nodiscard]] const UploadConfig& config() const { return *config_; }

 private:
  UploadManager(TaskScheduler scheduler, std::shared_ptr<StateManager> state_manager,
                std::shared_ptr<const UploadConfig> config, std::shared_ptr<EventBus> event_bus,
                std::shared_ptr<EventBus> announcements, std::shared_ptr<CheckpointManager> checkpoints,
                asio::any_io_executor workers)
      : scheduler_(std::move(scheduler)),
        state_manager_(std::move(state_manager)),
        config_(std::move(config)),
        event_bus_(std::move(event_bus)),
        announcements_(std::move(announcements)),
        checkpoints_(std::move(checkpoints)),
        workers_(std::move(workers)) {}

  TaskScheduler scheduler_;
  std::shared_ptr<StateManager> state_manager_;
  std::shared_ptr<const UploadConfig> config_;
  std::shared_ptr<EventBus> event_bus_;
  std::shared_ptr<EventBus> announcements_;
  std::shared_ptr<CheckpointManager> checkpoints_;
  asio::any_io_executor workers_;
};

}  // namespace tessora::upload
