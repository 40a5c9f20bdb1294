// The state behind a TaskScheduler handle, shared by the scheduler's own source files (scheduler.cpp,
// scheduler_commands.cpp, task_runner.cpp). Nothing outside the scheduler includes it.
//
// Locks: `emit_mutex` (the emission lock) is always taken before `mutex` (the state lock), never the other
// way round; handlers run under `emit_mutex` only and never take `mutex` synchronously.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_set>
#include <vector>

#include "upload/scheduler/scheduler.hpp"
#include "upload/scheduler/semaphore.hpp"

namespace tessora::upload {

struct QueueEntry {
  Uuid task_id;
  TaskPriority priority = TaskPriority::Normal;
  std::chrono::steady_clock::time_point enqueued_at;
  std::uint64_t sequence = 0;  // ties of equal instants go to the earlier entry
};

// Heap order: higher priority first, then the earlier entry.
struct QueueOrder {
  bool operator()(const QueueEntry& a, const QueueEntry& b) const {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.enqueued_at != b.enqueued_at) return a.enqueued_at > b.enqueued_at;
    return a.sequence > b.sequence;
  }
};

using PendingQueue = std::priority_queue<QueueEntry, std::vector<QueueEntry>, QueueOrder>;

// The current run of a task.
struct RunRecord {
  std::uint64_t generation = 0;
  std::stop_source stop;
};

// A multipart upload that nothing will continue, to be aborted at the store (none when `upload_id` is
// empty), and, when `object` is set, the object of a cancelled task that its run was storing, to be deleted.
struct AbandonedUpload {
  Uuid task_id;
  std::string key;
  std::string upload_id;
  bool object = false;
};

struct TaskScheduler::Core {
  Core(UploadConfig given, std::shared_ptr<EventBus> bus_in,
       std::shared_ptr<CheckpointManager> checkpoints_in, SchedulerRuntime runtime_in);
  ~Core();

  // ---- fixed at construction
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<CheckpointManager> checkpoints;
  SchedulerRuntime runtime;
  UploadConfig transfer_config;  // validated copy, or the default
  Semaphore task_permits;
  std::shared_ptr<Semaphore> part_permits;
  CommandChannel channel;

  // ---- the emission lock, then the state lock
  std::mutex emit_mutex;
  std::mutex mutex;
  UploadConfig config;  // as given; replaced by UpdateConfig
  TaskMap tasks;
  PendingQueue queue;
  std::uint64_t next_sequence = 0;
  std::unordered_map<Uuid, RunRecord> running;
  std::unordered_map<Uuid, std::chrono::steady_clock::time_point> start_times;
  // Runs of each task that have not returned yet, current or not (a stopped run still ends its parts).
  std::unordered_map<Uuid, std::size_t> live_runs;
  std::uint64_t next_generation = 0;
  // Tasks created in this process that have not run yet: nothing of theirs can be open at the store.
  std::unordered_set<Uuid> fresh;
  bool started = false;
  bool stopped = false;

  // ---- runners in flight, for stop()
  std::mutex runners_mutex;
  std::condition_variable runners_done;
  std::size_t active_runners = 0;

  std::jthread command_thread;
  std::jthread dispatch_thread;

  // REQUIRES: `mutex` held.
  void enqueue_locked(const UploadTask& task);
  void remove_from_queue_locked(const Uuid& id);
  // One pass for many tasks.
  void remove_from_queue_locked(const std::unordered_set<Uuid>& ids);
  // Ends the task's current run, if any: no later commit of it can succeed. REQUIRES: `mutex` held.
  void end_run_locked(const Uuid& id);
  [[nodiscard]] bool is_current_locked(const Uuid& id, std::uint64_t generation) const;
  // The open multipart upload of a task that is being cancelled or deleted and has no run left (a live run
  // hands it over when it returns); none for a completed task. Forgets the task's upload id, so it is
  // handed over once. REQUIRES: `mutex` held.
  [[nodiscard]] std::optional<AbandonedUpload> take_idle_upload_locked(const Uuid& id);

  // Makes a task stored before the last start fit to run again: its parts count as done only as its valid
  // checkpoint lists them under its upload id; without one it starts a new upload from its first part.
  // Reads the checkpoint (and may validate the file); takes no lock. Answers the uploads it dropped (those
  // of a missing or invalid checkpoint), which the caller has aborted.
  [[nodiscard]] std::vector<AbandonedUpload> take_stored_task(UploadTask& task) const;

  // Has the transfer abort `upload` (then delete its object when asked) on the blocking pool; stop() waits
  // for it like for a runner.
  void abort_upload(const std::shared_ptr<Core>& self, AbandonedUpload upload);

  // REQUIRES: `emit_mutex` held.
  void emit_locked(std::vector<UploadEvent> events) const;

  void command_loop(std::stop_token stop, std::weak_ptr<Core> weak);
  void dispatch_loop(std::stop_token stop, std::weak_ptr<Core> weak);
  void dispatch_once(const std::shared_ptr<Core>& self);
  void handle(const std::shared_ptr<Core>& self, SchedulerCommand command);
  void run_task(const std::shared_ptr<Core>& self, UploadTask task, std::uint64_t generation,
                std::stop_token stop);
};

// Zero progress of a task: nothing uploaded of its file and parts.
[[nodiscard]] UploadProgress zero_progress(const UploadTask& task);

// DEBUG "Saving checkpoint for task ..." and one line per completed chunk.
void log_checkpoint_save(const CheckpointInfo& checkpoint);

// Resets every part to Pending without ETag.
void reset_parts(UploadTask& task);

// The wrapper texts of the scheduler's checkpoint calls.
[[nodiscard]] CommandError wrap_checkpoint_error(std::string_view prefix, const CommandError& e);

}  // namespace tessora::upload
