// TaskScheduler: the hub of the upload engine. Holds the in-memory tasks, the priority queue of tasks
// waiting for a transfer slot, the current run of each running task, the task and part permits and the
// scheduler's own event bus; runs the command loop and the 100 ms dispatch loop (std::jthread each) and one
// runner per dispatched task on the blocking pool, which calls the TaskTransfer
// (upload/transfer/transfer.hpp).
//
// Rules it keeps: all its state sits under one lock, and every change that is announced is made and emitted
// under the emission lock, taken first, so events leave in the order the changes were made. Dispatch takes
// only Pending/Queued tasks and marks the task Uploading, registers the run and notes its start in one step.
// A run commits its outcome only while it is still the task's current run (Pause, Cancel and Delete end the
// current run), so each race has one winner and the completion event leaves with the commit. The open
// multipart upload of a cancelled or deleted task goes to TaskTransfer::abort_upload once no run of the
// task is left; a paused task keeps it for its resume.
// It does not touch the task store (the state manager writes the effect of its events) and knows nothing of
// object storage. Log target "sync_lib::upload::scheduler".
//
// Thread safety: a TaskScheduler is a handle; copies share everything, and every member may be called from
// any thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/clock.hpp"
#include "upload/manager/checkpoint.hpp"
#include "upload/manager/config.hpp"
#include "upload/scheduler/scheduler_command.hpp"
#include "upload/task/event_bus.hpp"
#include "upload/task/types.hpp"
#include "upload/transfer/transfer.hpp"

namespace tessora::upload {

inline constexpr std::string_view kSchedulerTarget = "sync_lib::upload::scheduler";

using TaskMap = std::unordered_map<Uuid, UploadTask>;

// Where the scheduler's work runs and who transfers. The executors must outlive every scheduler handle's
// work (call stop() before stopping them).
struct SchedulerRuntime {
  asio::any_io_executor workers;           // part-completion hooks
  asio::any_io_executor blocking;          // runners and the transfer's part uploads
  std::shared_ptr<TaskTransfer> transfer;  // REQUIRES: not null
  support::Sleeper* sleeper = nullptr;     // the dispatch tick's wait; null: the thread sleeper
};

class TaskScheduler {
 public:
  // Keeps `config` as given for its semaphores and UpdateConfig; the transfer gets it when it validates,
  // else the default. Keeps of `paused` only the Paused tasks whose file exists and whose size is not 0
  // (each rejection logged at WARN), not queued. Takes every task of `waiting` (stored Pending or Queued
  // before the last start) as Queued and queues them in list order, their parts reconciled with their
  // checkpoints as for a retry (take_stored_task). Starts nothing. REQUIRES: bus, checkpoints not null.
  TaskScheduler(UploadConfig config, std::shared_ptr<EventBus> bus,
                std::shared_ptr<CheckpointManager> checkpoints, SchedulerRuntime runtime, TaskMap paused,
                std::vector<UploadTask> waiting = {});

  // Once: logs "Starting task scheduler", verifies the restored tasks, subscribes the part handler to the
  // bus and then starts the command loop and the dispatch loop. A second call does nothing.
  void start() const;

  // Ends the loops, closes the command channel, asks every run to stop and waits until every runner has
  // returned. For the exit path and tests; the scheduler cannot be started again.
  void stop() const;

  // Queues a message for the command loop; never waits. Fails with "channel closed" after stop().
  [[nodiscard]] std::expected<void, std::string> send(SchedulerCommand command) const;

  // The part handler subscribed by start(): spawns the part hook for ChunkUploadCompleted and the
  // upload-id hook for MultipartUploadInitiated on the worker executor; ignores other kinds. Never waits.
  void on_event(const UploadEventEnvelope& envelope) const;

  // The part hook: merges the finished part, emits ProgressUpdated and, while the task is Uploading, saves a
  // checkpoint (serialised per task, the status checked under the checkpoint lock). Never fails.
  void handle_chunk_completed(const Uuid& task_id, std::uint64_t index,
                              std::optional<std::string> etag) const;
  // The upload-id hook: saves a checkpoint carrying the upload id (not for a task that is gone, Completed or
  // Cancelled, nor once the upload is no longer the task's). The current run records its upload id on the
  // task when it announces it; an ended run's upload never becomes the task's and is aborted when the run
  // returns. A part stored under an upload that is not the task's is not merged.
  void save_checkpoint_after_init(const Uuid& task_id, const std::string& upload_id) const;

  // Checkpoint wrappers: errors become Upload "Failed to save checkpoint: " / "Failed to load checkpoint: " /
  // "Failed to remove checkpoint: " + the store error's display text.
  [[nodiscard]] std::expected<void, CommandError> save_checkpoint(const UploadTask& task,
                                                                  std::optional<std::string> upload_id) const;
  [[nodiscard]] std::expected<std::optional<CheckpointInfo>, CommandError> load_checkpoint(
      const Uuid& task_id) const;
  [[nodiscard]] std::expected<void, CommandError> remove_checkpoint(const Uuid& task_id) const;

  // The scheduler's state; defined in scheduler_core.hpp for the scheduler's own files only.
  struct Core;
  // A further handle on existing state (used by the scheduler's own files).
  explicit TaskScheduler(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessora::upload
