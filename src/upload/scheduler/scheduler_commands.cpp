// The scheduler's command loop: one message at a time, in the order sent.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "upload/manager/part_plan.hpp"
#include "upload/scheduler/scheduler_core.hpp"

namespace tessora::upload {

namespace {

using Core = TaskScheduler::Core;

// Applies a checkpoint found valid: its upload id and its parts. Parts of a checkpoint without an upload id
// belong to no upload that could still be completed, so they are not taken.
void apply_checkpoint(UploadTask& task, const CheckpointInfo& checkpoint) {
  // Copies the checkpoint's upload id, then marks the parts it lists as Completed. Parts it does
  // not list keep their state, which is why take_stored_task resets them all before it calls this.
  task.upload_id = checkpoint.upload_id;
  task.file_identity = checkpoint.file_identity;
  if (!checkpoint.upload_id) {
    reset_parts(task);
    return;
  }
  for (const CompletedChunk& done : checkpoint.completed_chunks) {
    // An index past the plan is skipped: with 4 parts the last valid index is 3, so an entry for 4
    // is ignored. The check on the 64-bit value also comes before the cast to size_t.
    if (done.index >= task.chunks.size()) continue;
    ChunkInfo& chunk = task.chunks[static_cast<std::size_t>(done.index)];
    chunk.status = ChunkStatus::Completed;
    chunk.etag = done.etag;
  }
}

// A task that continues no upload and whose file has another size now (it changed during an upload, or
// since it was created) is planned afresh from that size, so its retry sends the file as it is.
void replan_if_resized(UploadTask& task) {
  // With an upload id the existing part layout must stay, since parts already stored under that
  // upload were cut by it.
  if (task.upload_id) return;
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str() and stat would look at another file.
  // Such a path, a failed stat or anything but a regular file leaves the plan as it was.
  if (support::holds_nul(task.file_path) || ::stat(task.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == task.file_size) return;
  const std::uint64_t step = choose_part_size(size, task.chunk_size);
  // Only the part list of this temporary task is used; the real task keeps its id, metadata and
  // retry count.
  UploadTask plan = UploadTask::make(task.file_path, task.remote_path, size, step);
  // Logged before the assignments below, while task.file_size still holds the old size.
  log::info(kSchedulerTarget, "Task {}: the file is now {} bytes (was {}), planned again in {} parts",
            task.id.to_string(), size, task.file_size, plan.chunks.size());
  task.file_size = size;
  task.chunk_size = step;
  task.chunks = std::move(plan.chunks);
  task.file_identity.reset();
}

// Builds the figures from the checkpoint and not from the task's parts, because Resume calls it on
// a copy before the checkpoint is applied.
UploadProgress checkpoint_progress(const UploadTask& task, const CheckpointInfo& checkpoint) {
  UploadProgress p = zero_progress(task);
  p.uploaded_bytes = checkpoint.uploaded_bytes;
  p.percentage = checkpoint_percentage(checkpoint);
  p.completed_chunks = checkpoint.completed_chunks.size();
  return p;
}

// Carries out one command, with one overload per command type for std::visit. Commands that
// announce a change follow one pattern: take the emission lock, change the state under the state
// lock, release the state lock, then emit. Holding the emission lock across both steps keeps
// events in the order of the changes, while event handlers never run under the state lock.
// Checkpoint calls and aborts run after both locks are released.
class Handler {
 public:
  Handler(const std::shared_ptr<Core>& self) : self_(self), core_(*self), scheduler_(self) {}

  void operator()(command::AddTask& m) {
    const std::string id = m.task.id.to_string();
    {
      // Held until TaskCreated is out: a run dispatched at once must take this lock to emit, so
      // its events cannot come before the creation.
      std::unique_lock emit(core_.emit_mutex);
      UploadTask& task = m.task;
      {
        std::lock_guard state(core_.mutex);
        task.status = TaskStatus::Queued;
        task.updated_at = support::now_utc();
        core_.tasks.insert_or_assign(task.id, task);
        // run_task removes this mark when the first run starts and passes the result to the
        // transfer as first_run.
        core_.fresh.insert(task.id);
        core_.enqueue_locked(task);
      }
      core_.emit_locked({event::TaskCreated{task.id, task.file_path, task.remote_path, task.file_size}});
    }
    log::info(kSchedulerTarget, "Task {} added to queue", id);
  }

  // Pauses a Queued or Uploading task; any other status, or an unknown id, is ignored without an
  // event.
  void operator()(command::Pause& m) {
    const std::string id = m.task_id.to_string();
    std::optional<UploadTask> to_save;
    {
      std::unique_lock emit(core_.emit_mutex);
      TaskStatus old = TaskStatus::Pending;
      {
        std::lock_guard state(core_.mutex);
        auto it = core_.tasks.find(m.task_id);
        if (it == core_.tasks.end()) return;
        old = it->second.status;
        if (old != TaskStatus::Queued && old != TaskStatus::Uploading) return;
        // Copied while the task is still Uploading, for the checkpoint written below. A Queued
        // task has no run in progress, so nothing is saved for it.
        if (old == TaskStatus::Uploading) to_save = it->second;
        it->second.set_status(TaskStatus::Paused);
        // From here the run is no longer current, so its task-level events are dropped and
        // run_task ignores its result, unless it was already storing the object and succeeded.
        core_.end_run_locked(m.task_id);
        core_.remove_from_queue_locked(m.task_id);
      }
      core_.emit_locked(
          {event::TaskStatusChanged{m.task_id, old, TaskStatus::Paused}, event::TaskPaused{m.task_id}});
    }
    // The checkpoint keeps the task's upload id, so a resume continues the same multipart upload.
    if (to_save) {
      // Neither lock is held here. The part hooks take the state lock inside save_if, under the
      // checkpoint's own lock, so nesting the two the other way round could deadlock.
      if (auto saved = scheduler_.save_checkpoint(*to_save, std::nullopt); !saved) {
        log::warn(kSchedulerTarget, "Failed to save checkpoint for task {}: {}", id, saved.error());
      }
    }
    log::info(kSchedulerTarget, "Task {} paused", id);
  }

  void operator()(command::PauseTasks& m) {
    std::vector<UploadTask> to_save;
    std::vector<Uuid> paused;
    {
      std::unique_lock emit(core_.emit_mutex);
      std::vector<UploadEvent> events;
      {
        // The whole batch changes under one hold of the state lock, so no task of it can be
        // started in between while the others are being paused.
        std::lock_guard state(core_.mutex);
        std::unordered_set<Uuid> leaving;
        for (const Uuid& id : m.task_ids) {
          auto it = core_.tasks.find(id);
          if (it == core_.tasks.end()) continue;
          const TaskStatus old = it->second.status;
          // This also absorbs duplicates: for the ids A, A the second pass finds A already Paused
          // and skips it, so A gets one checkpoint and one pair of events.
          if (old != TaskStatus::Queued && old != TaskStatus::Uploading) continue;
          if (old == TaskStatus::Uploading) to_save.push_back(it->second);
          it->second.set_status(TaskStatus::Paused);
          core_.end_run_locked(id);
          leaving.insert(id);
          paused.push_back(id);
          events.emplace_back(event::TaskStatusChanged{id, old, TaskStatus::Paused});
          events.emplace_back(event::TaskPaused{id});
        }
        // The queue is a heap without removal from the middle, so the ids are gathered and taken
        // out in one pass.
        if (!leaving.empty()) core_.remove_from_queue_locked(leaving);
      }
      core_.emit_locked(std::move(events));
    }
    // As for one pause: the checkpoints keep the tasks' upload ids.
    for (const UploadTask& task : to_save) {
      if (auto saved = scheduler_.save_checkpoint(task, std::nullopt); !saved) {
        log::warn(kSchedulerTarget, "Failed to save checkpoint for task {}: {}", task.id.to_string(),
                  saved.error());
      }
    }
    for (const Uuid& id : paused) log::info(kSchedulerTarget, "Task {} paused", id.to_string());
  }

  // Works in three steps: copy the task, judge its checkpoint without locks, then apply the
  // outcome under both locks. Events are collected on the way and sent only if the last step
  // succeeds, except that aborts and a checkpoint removal have already happened by then.
  void operator()(command::Resume& m) {
    const std::string id = m.task_id.to_string();
    std::optional<UploadTask> held;
    {
      std::lock_guard state(core_.mutex);
      if (auto it = core_.tasks.find(m.task_id); it != core_.tasks.end()) held = it->second;
    }
    // The upload of a checkpoint the manager dropped: nothing continues it, not even a held task.
    if (m.dropped) abort_stored(m.task_id, {*m.dropped}, std::nullopt);
    if (!held) {
      if (m.stored) (void)queue_stored_waiting(std::move(*m.stored));
      return;
    }
    if (held->status != TaskStatus::Paused) return;
    const UploadTask& copy = *held;
    // The checkpoint work runs with no lock held; the outcome is applied only if the task is still Paused.
    std::vector<UploadEvent> events;
    auto loaded = scheduler_.load_checkpoint(m.task_id);
    // `reset` sends every part back to Pending; `drop_upload` also forgets the upload id. A failed
    // load sets neither, so the held parts and upload id stay.
    bool reset = false;
    bool drop_upload = false;
    std::optional<CheckpointInfo> valid;
    if (!loaded) {
      log::warn(kSchedulerTarget, "Failed to load checkpoint for task {}: {}", id, loaded.error());
      events.emplace_back(event::ProgressUpdated{m.task_id, zero_progress(copy)});
    } else if (!*loaded) {
      log::info(kSchedulerTarget, "No checkpoint found for task {}, will start from beginning", id);
      reset = true;
      events.emplace_back(event::ProgressUpdated{m.task_id, zero_progress(copy)});
    } else if (core_.checkpoints->validate(**loaded)) {
      valid = std::move(**loaded);
      log::info(kSchedulerTarget, "Found valid checkpoint for task {}, resuming from {}%", id,
                format_shortest(checkpoint_percentage(*valid)));
      events.emplace_back(event::ProgressUpdated{m.task_id, checkpoint_progress(copy, *valid)});
    } else {
      const double old_percentage = checkpoint_percentage(**loaded);
      log::warn(kSchedulerTarget,
                "Invalid checkpoint found for task {} (was at {:.2f}%), will restart upload. Reason: file "
                "modified or "
                "checkpoint corrupted",
                id, old_percentage);
      events.emplace_back(event::ProgressReset{m.task_id, "checkpoint_validation_failed", old_percentage});
      if (auto removed = scheduler_.remove_checkpoint(m.task_id); !removed) {
        log::warn(kSchedulerTarget, "Failed to remove invalid checkpoint: {}", removed.error());
      }
      // Its upload goes with it: the run below starts a new one.
      std::vector<command::StoredUpload> gone;
      // The checkpoint and the task often name the same upload. Both are listed because they may
      // differ, and abort_stored sends an id that occurs twice only once.
      if ((*loaded)->upload_id) gone.push_back({(*loaded)->remote_path, *(*loaded)->upload_id});
      if (copy.upload_id) gone.push_back({copy.remote_path, *copy.upload_id});
      abort_stored(m.task_id, gone, std::nullopt);
      drop_upload = true;
      events.emplace_back(event::ProgressUpdated{m.task_id, zero_progress(copy)});
      log::info(kSchedulerTarget, "Task {} progress reset to 0% due to invalid checkpoint", id);
      reset = true;
    }
    {
      std::unique_lock emit(core_.emit_mutex);
      {
        std::lock_guard state(core_.mutex);
        auto it = core_.tasks.find(m.task_id);
        // Other commands wait their turn, but a run may have finished meanwhile: run_task can turn
        // a Paused task into a Completed one. The collected events are then discarded.
        if (it == core_.tasks.end() || it->second.status != TaskStatus::Paused) return;
        UploadTask& task = it->second;
        if (valid) apply_checkpoint(task, *valid);
        if (reset) reset_parts(task);
        // Comes after apply_checkpoint on purpose: if the checkpoint names the upload in
        // m.dropped, which was aborted above, its id and parts are cleared again and the run
        // starts a new upload.
        if (drop_upload || (m.dropped && task.upload_id == m.dropped->upload_id)) {
          reset_parts(task);
          task.upload_id.reset();
          task.file_identity.reset();
        }
        task.status = TaskStatus::Queued;
        task.updated_at = support::now_utc();
        core_.enqueue_locked(task);
      }
      // The progress events gathered earlier come first in the list, so listeners see the starting
      // figure before the task is reported as Queued.
      events.emplace_back(event::TaskStatusChanged{m.task_id, TaskStatus::Paused, TaskStatus::Queued});
      events.emplace_back(event::TaskResumed{m.task_id});
      core_.emit_locked(std::move(events));
    }
    log::info(kSchedulerTarget, "Task {} resumed", id);
  }

  void operator()(command::Cancel& m) {
    const std::string id = m.task_id.to_string();
    std::optional<AbandonedUpload> abandoned;
    std::optional<std::string> held_upload;
    bool held = false;
    {
      std::unique_lock emit(core_.emit_mutex);
      TaskStatus old = TaskStatus::Pending;
      {
        std::lock_guard state(core_.mutex);
        auto it = core_.tasks.find(m.task_id);
        if (it != core_.tasks.end()) {
          held = true;
          // Copied before take_idle_upload_locked clears it. Passed to abort_stored as the upload
          // to keep, it prevents a second abort of the one that `abandoned` or the live run hands
          // over.
          held_upload = it->second.upload_id;
          old = it->second.status;
          // The checkpoint goes below, and with it the upload id: nothing could complete that upload later.
          abandoned = core_.take_idle_upload_locked(m.task_id);
          // Must follow take_idle_upload_locked, which answers none for a completed task and so
          // has to see the old status.
          it->second.set_status(TaskStatus::Cancelled);
          core_.end_run_locked(m.task_id);
          core_.remove_from_queue_locked(m.task_id);
        }
      }
      if (held) {
        core_.emit_locked({event::TaskStatusChanged{m.task_id, old, TaskStatus::Cancelled},
                           event::TaskCancelled{m.task_id, "User cancelled"}});
      }
    }
    // The uploads the stored records name: the held task's own goes with its run (or just above).
    abort_stored(m.task_id, m.stored_uploads, held_upload);
    if (!held) return;
    // After the status change: a part hook that saves later sees Cancelled and writes nothing.
    if (auto removed = scheduler_.remove_checkpoint(m.task_id); !removed) {
      log::warn(kSchedulerTarget, "Failed to remove checkpoint for cancelled task {}: {}", id,
                removed.error());
    }
    // Set only when no run was left. Otherwise the last run finds the task Cancelled when it
    // returns and hands its upload over itself.
    if (abandoned) core_.abort_upload(self_, std::move(*abandoned));
    log::info(kSchedulerTarget, "Task {} cancelled", id);
  }

  // Queues a Failed task again while it has attempts left. A task not held is first taken from its
  // stored record: one that was waiting is simply queued and counts no attempt, a failed one is
  // adopted and goes through the steps below.
  void operator()(command::Retry& m) {
    const std::string id = m.task_id.to_string();
    bool held = false;
    {
      std::lock_guard state(core_.mutex);
      held = core_.tasks.contains(m.task_id);
    }
    if (!held) {
      if (m.stored && queue_stored_waiting(*m.stored)) return;
      if (!m.stored || !adopt(*m.stored)) return;
    }
    std::uint32_t attempt = 0;
    {
      std::unique_lock emit(core_.emit_mutex);
      {
        std::lock_guard state(core_.mutex);
        auto it = core_.tasks.find(m.task_id);
        if (it == core_.tasks.end()) return;
        UploadTask& task = it->second;
        // With max_retries 3, a retry_count of 2 passes and becomes 3 below; the next retry is
        // refused.
        if (task.status != TaskStatus::Failed || task.retry_count >= task.max_retries) return;
        task.error.reset();
        task.started_at.reset();
        task.completed_at.reset();
        // Runs before the loop over the parts because it may replace the whole list.
        replan_if_resized(task);
        for (ChunkInfo& chunk : task.chunks) {
          // Completed parts keep their status and ETag, so a retry under the same upload id sends
          // only what is missing.
          if (chunk.status == ChunkStatus::Failed) {
            chunk.status = ChunkStatus::Pending;
            chunk.retry_count = 0;
          }
        }
        attempt = ++task.retry_count;
        // Makes run_task announce the outcome as RetryTaskCompleted or RetryTaskFailed.
        task.is_retry = true;
        task.status = TaskStatus::Queued;
        task.updated_at = support::now_utc();
        core_.enqueue_locked(task);
      }
      core_.emit_locked({event::TaskStatusChanged{m.task_id, TaskStatus::Failed, TaskStatus::Queued}});
    }
    log::info(kSchedulerTarget, "Task {} queued for retry (attempt {})", id, attempt);
  }

  void operator()(command::Delete& m) {
    const std::string id = m.task_id.to_string();
    std::optional<AbandonedUpload> abandoned;
    {
      // No event is sent for a deletion, so the state lock alone is enough.
      std::lock_guard state(core_.mutex);
      // Needs the task's entry, so it comes before the erase. A run still under way later finds no
      // entry, treats the task as discarded and hands over its own upload.
      abandoned = core_.take_idle_upload_locked(m.task_id);
      core_.end_run_locked(m.task_id);
      core_.remove_from_queue_locked(m.task_id);
      core_.tasks.erase(m.task_id);
      core_.fresh.erase(m.task_id);
      core_.start_times.erase(m.task_id);
    }
    // Follows the erase: a part hook that saves later finds no task and writes nothing, so the
    // checkpoint does not come back.
    if (auto removed = scheduler_.remove_checkpoint(m.task_id); !removed) {
      log::warn(kSchedulerTarget, "Failed to remove checkpoint for deleted task {}: {}", id, removed.error());
    }
    if (abandoned) core_.abort_upload(self_, std::move(*abandoned));
    log::info(kSchedulerTarget, "Task {} deleted and checkpoint cleaned", id);
  }

  void operator()(command::GetStatus& m) {
    std::optional<TaskStatus> status;
    {
      std::lock_guard state(core_.mutex);
      if (auto it = core_.tasks.find(m.task_id); it != core_.tasks.end()) status = it->second.status;
    }
    // Answered after the lock is released; an unknown id gives an empty optional.
    if (m.reply) m.reply->set_value(status);
  }

  void operator()(command::GetAllTasks& m) {
    std::vector<UploadTask> all;
    {
      std::lock_guard state(core_.mutex);
      all.reserve(core_.tasks.size());
      for (const auto& [id, task] : core_.tasks) all.push_back(task);
    }
    if (m.reply) m.reply->set_value(std::move(all));
  }

  void operator()(command::UpdateConfig& m) {
    {
      std::lock_guard state(core_.mutex);
      // Replaces only `config`. Runs read transfer_config, which is fixed at construction like the
      // permit counts, so it stays as it was.
      core_.config = m.config;
    }
    log::info(kSchedulerTarget, "Scheduler configuration updated");
  }

  // command_loop ends on Shutdown before dispatching it; this overload is here because std::visit
  // needs one for each alternative.
  void operator()(command::Shutdown&) {}

 private:
  // Has every upload of `uploads` aborted but `kept` (the one a held task continues), each once.
  void abort_stored(const Uuid& task_id, const std::vector<command::StoredUpload>& uploads,
                    const std::optional<std::string>& kept) {
    std::vector<std::string> sent;
    for (const command::StoredUpload& u : uploads) {
      // An empty `kept` equals no id. For uploads u1, u2, u1 with u2 kept, one abort goes out, for
      // u1.
      if (u.upload_id.empty() || u.upload_id == kept) continue;
      if (std::find(sent.begin(), sent.end(), u.upload_id) != sent.end()) continue;
      sent.push_back(u.upload_id);
      core_.abort_upload(self_, AbandonedUpload{task_id, u.key, u.upload_id});
    }
  }

  void abort_dropped(std::vector<AbandonedUpload> dropped) {
    for (AbandonedUpload& u : dropped) core_.abort_upload(self_, std::move(u));
  }

  // Takes in a task the scheduler does not hold (stored before the last start) so the normal retry path can
  // run on it.
  bool adopt(UploadTask task) {
    const std::string id = task.id.to_string();
    if (task.status != TaskStatus::Failed || task.retry_count >= task.max_retries) return false;
    // Called before the state lock is taken, since it reads the checkpoint and may validate the
    // file.
    abort_dropped(core_.take_stored_task(task));
    std::lock_guard state(core_.mutex);
    if (!core_.tasks.contains(task.id)) {
      log::info(kSchedulerTarget, "Task {} taken over from the task store for retry", id);
      core_.tasks.emplace(task.id, std::move(task));
    }
    return true;
  }

  // A stored task that waited to run (Pending or Queued) and that the scheduler does not hold: queued now,
  // so a resume or retry of it is not lost. False for any other stored status.
  bool queue_stored_waiting(UploadTask task) {
    // Tested first, so a refused task has neither its checkpoint read nor its uploads dropped, and
    // Retry can still offer it to adopt.
    if (task.status != TaskStatus::Pending && task.status != TaskStatus::Queued) return false;
    const std::string id = task.id.to_string();
    const TaskStatus old = task.status;
    abort_dropped(core_.take_stored_task(task));
    {
      std::unique_lock emit(core_.emit_mutex);
      {
        std::lock_guard state(core_.mutex);
        // True even though nothing was queued: the scheduler holds the task now, so the caller has
        // no more to do.
        if (core_.tasks.contains(task.id)) return true;
        task.status = TaskStatus::Queued;
        task.updated_at = support::now_utc();
        // Queue entry and map entry are added under the same hold of the state lock, so neither is
        // seen without the other.
        core_.enqueue_locked(task);
        core_.tasks.emplace(task.id, task);
      }
      // A task stored as Queued does not change status, so only a Pending one is announced.
      if (old != TaskStatus::Queued)
        core_.emit_locked({event::TaskStatusChanged{task.id, old, TaskStatus::Queued}});
    }
    log::info(kSchedulerTarget, "Task {} taken over from the task store and queued", id);
    return true;
  }

  // Keeps the Core alive while a command is handled; core_ refers to the same object.
  std::shared_ptr<Core> self_;
  Core& core_;
  TaskScheduler scheduler_;
};

}  // namespace

std::vector<AbandonedUpload> TaskScheduler::Core::take_stored_task(UploadTask& task) const {
  // Clears the stored part states first, so that only parts listed by a valid checkpoint count as
  // done.
  reset_parts(task);
  // Without an upload id no part can be listed for a completion; the common case reads nothing.
  if (!task.upload_id) return {};
  auto loaded = checkpoints->load(task.id);
  if (!loaded) {
    log::warn(kSchedulerTarget, "Failed to load checkpoint for task {}: {}", task.id.to_string(),
              wrap_checkpoint_error("Failed to load checkpoint: ", loaded.error()));
  }
  // validate comes last because it may have to read the file; a checkpoint that is missing or has
  // no upload id never gets that far.
  if (loaded && *loaded && (*loaded)->upload_id && checkpoints->validate(**loaded)) {
    // Copied because apply_checkpoint overwrites the id. If the task names u1 and the checkpoint
    // u2, the task continues u2 and u1 is returned for abort.
    const std::string stored = *task.upload_id;
    apply_checkpoint(task, **loaded);
    if (stored == *task.upload_id) return {};
    return {AbandonedUpload{task.id, task.remote_path, stored}};
  }
  // Nothing continues the task's upload (nor the checkpoint's): both go.
  std::vector<AbandonedUpload> dropped{AbandonedUpload{task.id, task.remote_path, *task.upload_id}};
  // Added only when it differs, so the same upload is not returned twice.
  if (loaded && *loaded && (*loaded)->upload_id && (*loaded)->upload_id != task.upload_id) {
    dropped.push_back(AbandonedUpload{task.id, (*loaded)->remote_path, *(*loaded)->upload_id});
  }
  if (loaded && *loaded) {
    if (auto removed = checkpoints->remove(task.id); !removed) {
      log::warn(kSchedulerTarget, "Failed to remove invalid checkpoint: {}", removed.error());
    }
  }
  // Without an id the next run starts a new upload, and no later step can mistake the dropped one
  // for the task's.
  task.upload_id.reset();
  task.file_identity.reset();
  return dropped;
}

// Ends on Shutdown, when receive gives nothing, or when the Core is gone. The weak pointer is
// locked per message, so waiting for a command does not keep the Core alive.
void TaskScheduler::Core::command_loop(std::stop_token stop, std::weak_ptr<Core> weak) {
  while (auto message = channel.receive(stop)) {
    if (std::holds_alternative<command::Shutdown>(*message)) {
      log::info(kSchedulerTarget, "Received shutdown command");
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    handle(self, std::move(*message));
  }
}

void TaskScheduler::Core::handle(const std::shared_ptr<Core>& self, SchedulerCommand command) {
  Handler handler(self);
  std::visit(handler, command);
}

// ---- CommandChannel

std::expected<void, std::string> CommandChannel::send(SchedulerCommand command) {
  {
    std::lock_guard lock(mutex_);
    // After close() the command is refused with an error and not queued; those already queued are
    // still delivered.
    if (closed_) return std::unexpected(std::string(kChannelClosed));
    queue_.push_back(std::move(command));
  }
  ready_.notify_one();
  return {};
}

std::optional<SchedulerCommand> CommandChannel::receive(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait answers the predicate even when a stop is requested, so queued commands are still
  // handed out first. With two left after close(), two calls return them and the third returns
  // nothing.
  if (!ready_.wait(lock, stop, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  SchedulerCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void CommandChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes every waiter, since each must notice that no further command will come.
  ready_.notify_all();
}

}  // namespace tessora::upload
