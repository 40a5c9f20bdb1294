// One run of one task (the runner and the context it hands the transfer) and the part-completion hooks.
#include <fmt/format.h>

#include "support/log.hpp"
#include "upload/oss/sts/sts_response.hpp"
#include "upload/scheduler/scheduler_core.hpp"

namespace tessora::upload {

namespace {

using Core = TaskScheduler::Core;

// The kinds that speak for the task as a whole; a run that is no longer current must not send them.
bool is_task_level(EventKind kind) {
  switch (kind) {
    case EventKind::ChunkUploadStarted:
    case EventKind::ChunkUploadCompleted:
    case EventKind::ChunkUploadFailed:
    case EventKind::MultipartUploadInitiated:
    case EventKind::ProgressUpdated:
      return false;
    default:
      return true;
  }
}

// Saves the checkpoint of a task whose run is about to complete `upload_id`, with every part merged so far,
// while that upload is the task's and the task is under way (Uploading, or Paused during the completion).
void save_before_completion(Core& core, const Uuid& task_id, const std::string& upload_id) {
  auto saved = core.checkpoints->save_if(task_id, [&]() -> std::optional<CheckpointInfo> {
    std::lock_guard state(core.mutex);
    auto it = core.tasks.find(task_id);
    if (it == core.tasks.end() || it->second.upload_id != upload_id) return std::nullopt;
    if (it->second.status != TaskStatus::Uploading && it->second.status != TaskStatus::Paused)
      return std::nullopt;
    CheckpointInfo checkpoint = CheckpointInfo::from_task(it->second, upload_id);
    log_checkpoint_save(checkpoint);
    return checkpoint;
  });
  if (!saved) {
    log::warn(kSchedulerTarget, "Failed to save checkpoint before the completion of task {}: {}",
              task_id.to_string(), wrap_checkpoint_error("Failed to save checkpoint: ", saved.error()));
  }
}

class ScheduledRun final : public RunContext {
 public:
  ScheduledRun(std::shared_ptr<Core> core, Uuid task_id, std::uint64_t generation, std::stop_token stop,
               std::optional<std::string> upload_id, bool first_run)
      : first_run_(first_run),
        core_(std::move(core)),
        task_id_(task_id),
        generation_(generation),
        stop_(std::move(stop)),
        own_parts_(static_cast<std::size_t>(core_->transfer_config.max_chunks_per_task)),
        upload_id_(std::move(upload_id)) {}

  // The multipart upload this run works under: the one it was given or started, none once aborted.
  std::optional<std::string> upload_id() const {
    std::lock_guard lock(upload_mutex_);
    return upload_id_;
  }

  const Uuid& task_id() const override { return task_id_; }
  std::stop_token stop_token() const override { return stop_; }
  const UploadConfig& config() const override { return core_->transfer_config; }
  asio::any_io_executor executor() const override { return core_->runtime.blocking; }

  void emit(UploadEvent event) override {
    if (const auto* started = event.get_if<event::MultipartUploadInitiated>()) {
      std::lock_guard lock(upload_mutex_);
      upload_id_ = started->upload_id;
    }
    std::lock_guard emit(core_->emit_mutex);
    if (is_task_level(event.kind())) {
      std::lock_guard state(core_->mutex);
      if (!core_->is_current_locked(task_id_, generation_)) {
        log::debug(kSchedulerTarget, "Dropped {} of an ended run of task {}", name(event.kind()),
                   task_id_.to_string());
        return;
      }
    } else if (const auto* started = event.get_if<event::MultipartUploadInitiated>()) {
      // Recorded here, before any later change of the task can be made: only the current run's upload
      // becomes the task's. An ended run's upload is aborted when that run returns.
      std::lock_guard state(core_->mutex);
      auto it = core_->tasks.find(task_id_);
      if (it == core_->tasks.end() || !core_->is_current_locked(task_id_, generation_)) {
        log::debug(kSchedulerTarget, "Upload {} of an ended run of task {} is not the task's",
                   started->upload_id, task_id_.to_string());
        return;
      }
      it->second.upload_id = started->upload_id;
    } else if (event.kind() == EventKind::ChunkUploadCompleted) {
      // A part stored under another upload than the task's can never be listed for its completion.
      std::lock_guard state(core_->mutex);
      auto it = core_->tasks.find(task_id_);
      std::lock_guard lock(upload_mutex_);
      if (it == core_->tasks.end() || it->second.upload_id != upload_id_) {
        log::debug(kSchedulerTarget, "Dropped a part of task {} stored under another upload",
                   task_id_.to_string());
        return;
      }
    }
    core_->bus->emit(std::move(event));
  }

  std::optional<PartPermit> acquire_part() override {
    std::optional<Permit> own = own_parts_.acquire(stop_);
    if (!own) return std::nullopt;
    std::optional<Permit> global = core_->part_permits->acquire(stop_);
    if (!global) return std::nullopt;
    return PartPermit{std::move(*own), std::move(*global)};
  }

  bool first_run() const override { return first_run_; }

  void file_identity(const FileIdentity& identity) override {
    std::lock_guard state(core_->mutex);
    auto it = core_->tasks.find(task_id_);
    if (it == core_->tasks.end() || !core_->is_current_locked(task_id_, generation_)) return;
    it->second.file_identity = identity;
  }

  void completing(const std::vector<StoredPart>& parts) override {
    const std::optional<std::string> upload = upload_id();
    if (!upload) return;
    {
      std::lock_guard state(core_->mutex);
      auto it = core_->tasks.find(task_id_);
      if (it == core_->tasks.end() || it->second.upload_id != upload) return;
    }
    // The part hooks run on the workers and may not have merged every part yet: the ones left are merged
    // here (their hooks then find them merged), and the checkpoint is written before the completion goes.
    const TaskScheduler scheduler(core_);
    for (const StoredPart& part : parts) scheduler.handle_chunk_completed(task_id_, part.index, part.etag);
    save_before_completion(*core_, task_id_, *upload);
  }

  void storing_object() override { storing_.store(true); }
  bool was_storing_object() const { return storing_.load(); }

  void upload_aborted(const std::string& upload_id) override {
    {
      std::lock_guard lock(upload_mutex_);
      if (upload_id_ == upload_id) upload_id_.reset();
    }
    bool cleared = false;
    {
      std::lock_guard state(core_->mutex);
      auto it = core_->tasks.find(task_id_);
      if (it != core_->tasks.end() && it->second.upload_id == upload_id) {
        it->second.upload_id.reset();
        it->second.file_identity.reset();
        reset_parts(it->second);
        cleared = true;
      }
    }
    if (!cleared) {
      // Not the task's upload (one no run continues, left by an earlier process): a checkpoint naming it
      // goes too, or a later start would take it over the task's newer upload and resume a dead one.
      auto loaded = core_->checkpoints->load(task_id_);
      if (!loaded || !*loaded || (*loaded)->upload_id != upload_id) return;
      log::info(kSchedulerTarget, "Dropping the checkpoint of task {}: it names aborted multipart upload {}",
                task_id_.to_string(), upload_id);
    } else {
      log::info(kSchedulerTarget, "Forgot aborted multipart upload {} of task {}", upload_id,
                task_id_.to_string());
    }
    if (auto removed = core_->checkpoints->remove(task_id_); !removed) {
      log::warn(kSchedulerTarget, "Failed to remove checkpoint: {}", removed.error());
    }
  }

 private:
  bool first_run_;
  std::shared_ptr<Core> core_;
  Uuid task_id_;
  std::uint64_t generation_;
  std::stop_token stop_;
  Semaphore own_parts_;
  mutable std::mutex upload_mutex_;
  std::optional<std::string> upload_id_;
  std::atomic<bool> storing_{false};
};

std::string metadata_value(const UploadTask& task, const char* key, std::vector<std::string>& missing) {
  if (auto it = task.metadata.find(key); it != task.metadata.end()) return it->second;
  missing.emplace_back(key);
  return "unknown";
}

}  // namespace

void TaskScheduler::Core::run_task(const std::shared_ptr<Core>& self, UploadTask task,
                                   std::uint64_t generation, std::stop_token stop) {
  const Uuid id = task.id;
  const std::string text = id.to_string();
  const bool is_retry = task.is_retry;
  const std::string key = task.remote_path;
  bool first_run = false;
  {
    std::lock_guard state(mutex);
    first_run = fresh.erase(id) != 0;
  }
  auto run = std::make_shared<ScheduledRun>(self, id, generation, stop, task.upload_id, first_run);
  std::expected<UploadTask, CommandError> outcome = runtime.transfer->upload_task(std::move(task), run);

  std::vector<std::string> missing;
  std::optional<UploadEvent> late_status;
  std::optional<UploadEvent> announced;
  {
    std::unique_lock emit(emit_mutex);
    {
      std::lock_guard state(mutex);
      auto live = live_runs.find(id);
      const bool last_run = live == live_runs.end() || --live->second == 0;
      if (last_run && live != live_runs.end()) live_runs.erase(live);
      auto entry = tasks.find(id);
      // A task paused while its object was being stored, and stored after all: it is complete. (Resumed and
      // dispatched again meanwhile, the newer run completes it.)
      const bool late_completion = !is_current_locked(id, generation) && outcome && entry != tasks.end() &&
                                   !stopped && run->was_storing_object() &&
                                   (entry->second.status == TaskStatus::Paused ||
                                    (entry->second.status == TaskStatus::Queued && !running.contains(id)));
      // A run cut by the scheduler's stop (the program ends) did not fail: the task stays stored as under
      // way, and the next start queues it again.
      if (stopped && !outcome) {
        log::info(kSchedulerTarget, "Task {} was cut by the scheduler's stop; it goes on at the next start",
                  text);
        return;
      }
      if (!is_current_locked(id, generation) && !late_completion) {
        // Paused, cancelled, deleted or stopped meanwhile: that change won, this run leaves no trace. The
        // last run of a cancelled or deleted task hands its still open multipart upload over for abort, and
        // the object it was storing (it may be stored although the request was cut) for deletion.
        const bool discarded = entry == tasks.end() || entry->second.status == TaskStatus::Cancelled;
        std::optional<std::string> upload_id = run->upload_id();
        if (!upload_id && entry != tasks.end()) upload_id = entry->second.upload_id;
        const bool object = discarded && run->was_storing_object();
        if (last_run && discarded && !outcome && upload_id) {
          if (entry != tasks.end()) entry->second.upload_id.reset();
          abort_upload(self, AbandonedUpload{id, key, *upload_id, object});
        } else if (!discarded && !outcome && upload_id && entry->second.upload_id != upload_id) {
          // Started after this run had ended: no run continues that upload.
          abort_upload(self, AbandonedUpload{id, key, *upload_id});
        } else if (object) {
          if (entry != tasks.end() && outcome) entry->second.upload_id.reset();
          abort_upload(self, AbandonedUpload{id, key, {}, true});
        }
        if (object) {
          log::info(kSchedulerTarget, "Task {} was cancelled while its object was being stored, deleting it",
                    text);
        }
        return;
      }
      std::optional<TaskStatus> was_paused;
      if (late_completion) {
        was_paused = entry->second.status;
        remove_from_queue_locked(id);
        log::info(kSchedulerTarget,
                  "Task {} was paused while its upload was being completed, and it completed", text);
      }
      running.erase(id);
      std::uint64_t duration = 0;
      if (auto started = start_times.find(id); started != start_times.end()) {
        duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started->second)
                                                  .count());
        start_times.erase(started);
      }
      if (outcome) {
        UploadTask& done = *outcome;
        if (done.status != TaskStatus::Completed) done.set_status(TaskStatus::Completed);
        if (entry != tasks.end()) {
          // Parts the hooks have already merged stay merged: the transfer's copy does not track them, and
          // hooks still running would otherwise count from a stale part list.
          if (done.chunks.size() == entry->second.chunks.size()) {
            for (std::size_t i = 0; i < done.chunks.size(); ++i) {
              const ChunkInfo& merged = entry->second.chunks[i];
              if (merged.status == ChunkStatus::Completed &&
                  done.chunks[i].status != ChunkStatus::Completed) {
                done.chunks[i] = merged;
              }
            }
          }
          entry->second = done;
        }
        if (was_paused) late_status = event::TaskStatusChanged{id, *was_paused, TaskStatus::Completed};
        if (!is_retry) {
          announced = event::TaskCompleted{id, done.remote_path, duration};
        } else {
          event::RetryTaskCompleted e{id};
          e.file_id = metadata_value(done, "file_id", missing);
          e.parent_id = metadata_value(done, "parent_id", missing);
          e.original_name = metadata_value(done, "original_name", missing);
          e.extension = metadata_value(done, "extension", missing);
          e.original_path = metadata_value(done, "original_path", missing);
          e.oss_name = metadata_value(done, "oss_name", missing);
          e.file_size = done.file_size;
          e.remote_url = done.remote_path;
          e.duration = duration;
          e.retry_count = done.retry_count;
          announced = std::move(e);
        }
      } else if (entry != tasks.end() && is_sign_in_rejected(outcome.error())) {
        // The service refused the sign-in, not the task: it waits for a new sign-in, no attempt counted.
        UploadTask& t = entry->second;
        t.set_status(TaskStatus::Queued);
        enqueue_locked(t);
        announced = event::TaskStatusChanged{id, TaskStatus::Uploading, TaskStatus::Queued};
        log::info(kSchedulerTarget, "Task {} waits for a new sign-in", text);
      } else {
        std::uint32_t retry_count = 0;
        bool retried = false;
        std::string file_id = "unknown";
        if (entry != tasks.end()) {
          UploadTask& t = entry->second;
          retry_count = t.retry_count;
          retried = t.is_retry;
          t.set_status(TaskStatus::Failed);
          t.error = outcome.error();
          if (retried) file_id = metadata_value(t, "file_id", missing);
        }
        if (!retried) {
          announced = event::TaskFailed{id, outcome.error().display(), retry_count};
        } else {
          announced = event::RetryTaskFailed{id, file_id, outcome.error().display(), retry_count};
        }
      }
    }
    for (const std::string& key : missing) {
      log::warn(kSchedulerTarget, "Missing {} in task metadata for retry task {}", key, text);
    }
    if (late_status) bus->emit(std::move(*late_status));
    bus->emit(std::move(*announced));
  }
  if (outcome) {
    log::info(kSchedulerTarget, "Task {} completed successfully", text);
  } else {
    log::warn(kSchedulerTarget, "Task {} failed: {}", text, outcome.error());
  }
}

// ---- Part hooks

namespace {

struct Figures {
  std::uint64_t completed = 0;
  std::uint64_t bytes = 0;
  double percentage = 0;
};

Figures figures_of(const UploadTask& task) {
  Figures f;
  for (const ChunkInfo& chunk : task.chunks) {
    if (chunk.status != ChunkStatus::Completed) continue;
    ++f.completed;
    f.bytes += chunk.size;
  }
  f.percentage =
      task.file_size == 0 ? 0.0 : static_cast<double>(f.bytes) / static_cast<double>(task.file_size) * 100.0;
  return f;
}

}  // namespace

void TaskScheduler::handle_chunk_completed(const Uuid& task_id, std::uint64_t index,
                                           std::optional<std::string> etag) const {
  const std::string id = task_id.to_string();
  {
    std::unique_lock emit(core_->emit_mutex);
    UploadProgress progress;
    {
      std::lock_guard state(core_->mutex);
      auto it = core_->tasks.find(task_id);
      if (it == core_->tasks.end() || index >= it->second.chunks.size()) return;
      UploadTask& task = it->second;
      ChunkInfo& chunk = task.chunks[static_cast<std::size_t>(index)];
      if (chunk.status == ChunkStatus::Completed) {
        log::debug(kSchedulerTarget, "Chunk {} for task {} is already completed, skipping", index, id);
        return;
      }
      const Figures before = figures_of(task);
      chunk.status = ChunkStatus::Completed;
      chunk.etag = std::move(etag);
      const Figures after = figures_of(task);
      log::info(kSchedulerTarget,
                "Updated chunk {} status for task {}: {:.2f}% -> {:.2f}% complete ({}/{} bytes, +{} chunks)",
                index, id, before.percentage, after.percentage, after.bytes, task.file_size,
                after.completed - before.completed);
      progress = zero_progress(task);
      progress.uploaded_bytes = after.bytes;
      progress.percentage = after.percentage;
      progress.completed_chunks = after.completed;
      if (auto started = core_->start_times.find(task_id); started != core_->start_times.end()) {
        const auto elapsed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - started->second)
                                           .count());
        if (elapsed > 0) progress.speed = after.bytes / elapsed;
        if (progress.speed > 0 && task.file_size > after.bytes) {
          progress.eta = (task.file_size - after.bytes) / progress.speed;
        }
      }
    }
    core_->emit_locked({event::ProgressUpdated{task_id, progress}});
  }
  // The status is read under the checkpoint's own lock, so a removal that follows a pause, cancel or
  // completion is never undone by this save.
  auto saved = core_->checkpoints->save_if(task_id, [&]() -> std::optional<CheckpointInfo> {
    std::lock_guard state(core_->mutex);
    auto it = core_->tasks.find(task_id);
    if (it == core_->tasks.end()) return std::nullopt;
    if (it->second.status != TaskStatus::Uploading) {
      log::debug(kSchedulerTarget,
                 "Skipping checkpoint save for task {} with status {} after chunk {} completion", id,
                 name(it->second.status), index);
      return std::nullopt;
    }
    CheckpointInfo checkpoint = CheckpointInfo::from_task(it->second, it->second.upload_id);
    log_checkpoint_save(checkpoint);
    return checkpoint;
  });
  if (!saved) {
    log::warn(kSchedulerTarget, "Failed to save checkpoint after chunk completion for task {}: {}", id,
              wrap_checkpoint_error("Failed to save checkpoint: ", saved.error()));
  } else if (*saved) {
    log::debug(kSchedulerTarget, "Saved checkpoint after chunk {} completion for task {}", index, id);
  }
}

void TaskScheduler::save_checkpoint_after_init(const Uuid& task_id, const std::string& upload_id) const {
  const std::string id = task_id.to_string();
  auto saved = core_->checkpoints->save_if(task_id, [&]() -> std::optional<CheckpointInfo> {
    std::lock_guard state(core_->mutex);
    auto it = core_->tasks.find(task_id);
    // A finished or cancelled task has had (or will have) its checkpoint removed; do not bring it back. An
    // upload that is no longer the task's (aborted, or of an ended run) is never written down.
    if (it == core_->tasks.end() || it->second.status == TaskStatus::Completed ||
        it->second.status == TaskStatus::Cancelled || it->second.upload_id != upload_id) {
      return std::nullopt;
    }
    CheckpointInfo checkpoint = CheckpointInfo::from_task(it->second, upload_id);
    log_checkpoint_save(checkpoint);
    return checkpoint;
  });
  if (!saved) {
    log::warn(kSchedulerTarget, "Failed to save checkpoint after upload init for task {}: {}", id,
              wrap_checkpoint_error("Failed to save checkpoint: ", saved.error()));
  } else if (*saved) {
    log::debug(kSchedulerTarget, "Saved checkpoint with upload_id for task {}", id);
  }
}

}  // namespace tessora::upload
