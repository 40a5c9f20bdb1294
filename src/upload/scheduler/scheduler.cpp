/*
 * Takes upload tasks from an in-memory map and priority queue into runs on the blocking pool. A
 * dispatch round pops at most one entry, gets a task permit, marks the task Uploading, registers
 * the run and posts a runner. Locks are taken in the order emit_mutex, mutex, runners_mutex, and
 * the `_locked` helpers expect their caller to hold the lock they depend on. The loops and the bus
 * handler keep only weak references to the shared state, while posted runners and aborts keep
 * strong ones and are counted, so stop() can wait for them.
 */
#include "upload/scheduler/scheduler.hpp"

#include <asio/post.hpp>

#include <filesystem>
#include <system_error>

#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/periodic_timer.hpp"
#include "upload/scheduler/scheduler_core.hpp"

namespace tessora::upload {

namespace {

// A round starts at most one task, so five waiting tasks with free permits need five ticks, about
// half a second.
constexpr auto kTick = std::chrono::milliseconds(100);

// The restore filter of the constructor: only Paused tasks whose file exists and is not empty.
TaskMap validate_paused_tasks(TaskMap paused) {
  TaskMap kept;
  int skipped = 0;
  for (auto& [id, task] : paused) {
    const std::string text = id.to_string();
    // The error_code overload does not throw; a check that fails, for instance on an unreadable
    // directory, counts as a missing file.
    std::error_code ec;
    const bool exists = std::filesystem::exists(task.file_path, ec) && !ec;
    // The first failing check decides the log line: a Failed task whose file is gone is reported
    // for its status, not for its file.
    if (task.status != TaskStatus::Paused) {
      log::warn(kSchedulerTarget, "Task {} has invalid status {} for restoration, expected Paused. Skipping.",
                text, name(task.status));
      ++skipped;
    } else if (!exists) {
      log::warn(kSchedulerTarget, "File for task {} no longer exists at {}. Skipping restoration.", text,
                task.file_path);
      ++skipped;
    } else if (task.file_size == 0) {
      // This is the size recorded in the task; the file's present size is not read here.
      log::warn(kSchedulerTarget, "Task {} has invalid file size (0). Skipping restoration.", text);
      ++skipped;
    } else {
      log::debug(kSchedulerTarget, "Validated paused task {} for restoration", text);
      kept.emplace(id, std::move(task));
    }
  }
  if (!kept.empty())
    log::info(kSchedulerTarget, "Successfully validated {} paused tasks for restoration", kept.size());
  if (skipped > 0) log::warn(kSchedulerTarget, "Skipped {} invalid tasks during restoration", skipped);
  if (!kept.empty())
    log::info(kSchedulerTarget, "TaskScheduler initialized with {} validated paused tasks", kept.size());
  return kept;
}

// Only reads and logs; a task found in the wrong place stays there. It takes the state mutex
// itself, so the caller must not hold it.
void verify_startup_state(TaskScheduler::Core& core) {
  std::lock_guard state(core.mutex);
  int paused = 0;
  int unexpected = 0;
  for (const auto& [id, task] : core.tasks) {
    const std::string text = id.to_string();
    if (task.status == TaskStatus::Queued) continue;  // left waiting by the last run, queued again
    if (task.status != TaskStatus::Paused) {
      ++unexpected;
      log::warn(kSchedulerTarget, "Task {} has unexpected status {} during startup verification", text,
                name(task.status));
      continue;
    }
    ++paused;
    if (core.running.contains(id)) {
      log::error(kSchedulerTarget,
                 "CRITICAL: Paused task {} found in running tasks! This should never happen.", text);
    }
    // The queue shows only its top, so the search pops a copy and leaves the real queue whole. The
    // copy is made anew for each paused task.
    PendingQueue copy = core.queue;
    for (; !copy.empty(); copy.pop()) {
      if (copy.top().task_id == id) {
        log::error(kSchedulerTarget,
                   "CRITICAL: Paused task {} found in pending queue! This should never happen.", text);
        break;
      }
    }
    log::debug(kSchedulerTarget, "Verified paused task {} is correctly in paused state", text);
  }
  if (paused >= 1) {
    log::info(kSchedulerTarget,
              "Verified {} paused tasks are correctly in paused state and not scheduled for execution",
              paused);
  }
  if (unexpected >= 1) {
    log::warn(kSchedulerTarget, "Found {} tasks with non-paused status during startup verification",
              unexpected);
  }
  log::info(kSchedulerTarget, "Scheduler state verification: {} tasks total, {} in pending queue, {} running",
            core.tasks.size(), core.queue.size(), core.running.size());
}

}  // namespace

// Sets just the totals; the other fields keep the defaults of UploadProgress.
UploadProgress zero_progress(const UploadTask& task) {
  UploadProgress p;
  p.total_bytes = task.file_size;
  p.total_chunks = task.chunks.size();
  return p;
}

// Status and etag are reset together, so no Pending part keeps the etag of an earlier upload. The
// list of parts itself stays as it is.
void reset_parts(UploadTask& task) {
  for (ChunkInfo& chunk : task.chunks) {
    chunk.status = ChunkStatus::Pending;
    chunk.etag.reset();
  }
}

void log_checkpoint_save(const CheckpointInfo& checkpoint) {
  log::debug(kSchedulerTarget,
             "Saving checkpoint for task {}: {}% ({}/{} bytes), {} completed chunks, upload_id: {}",
             checkpoint.task_id.to_string(), format_shortest(checkpoint_percentage(checkpoint)),
             checkpoint.uploaded_bytes, checkpoint.file_size, checkpoint.completed_chunks.size(),
             support::debug_optional(checkpoint.upload_id));
  for (std::size_t i = 0; i < checkpoint.completed_chunks.size(); ++i) {
    const CompletedChunk& c = checkpoint.completed_chunks[i];
    log::debug(kSchedulerTarget, "  Completed chunk {}: index={}, size={}, etag={}", i, c.index, c.size,
               c.etag);
  }
}

// The result is an Upload error whatever kind `e` had; the original survives only as display text
// after the prefix.
CommandError wrap_checkpoint_error(std::string_view prefix, const CommandError& e) {
  return CommandError::upload(fmt::format("{}{}", prefix, e.display()));
}

// ---- Core

TaskScheduler::Core::Core(UploadConfig given, std::shared_ptr<EventBus> bus_in,
                          std::shared_ptr<CheckpointManager> checkpoints_in, SchedulerRuntime runtime_in)
    : bus(std::move(bus_in)),
      checkpoints(std::move(checkpoints_in)),
      runtime(std::move(runtime_in)),
      transfer_config(given.validate() ? given : UploadConfig{}),
      task_permits(static_cast<std::size_t>(given.max_concurrent_uploads)),
      part_permits(std::make_shared<Semaphore>(static_cast<std::size_t>(given.max_global_concurrent_chunks))),
      config(given) {}

// The stop request must precede the detach, because the destructor of a detached jthread requests
// no stop. A thread that is not detached here is joined when its member is destroyed.
TaskScheduler::Core::~Core() {
  // The last handle may be dropped on one of the loops' own threads; that thread cannot join itself.
  for (std::jthread* t : {&command_thread, &dispatch_thread}) {
    t->request_stop();
    if (t->joinable() && t->get_id() == std::this_thread::get_id()) t->detach();
  }
}

// Does not look for an entry the task already has. If there are two, the one popped after the task
// has started is dropped by the status check in dispatch_once.
void TaskScheduler::Core::enqueue_locked(const UploadTask& task) {
  queue.push(QueueEntry{task.id, task.priority, std::chrono::steady_clock::now(), next_sequence++});
}

// Removes every entry of the task. The others are pushed back unchanged, with their original time
// and sequence number, so they do not lose their place.
void TaskScheduler::Core::remove_from_queue_locked(const Uuid& id) {
  PendingQueue kept;
  for (; !queue.empty(); queue.pop()) {
    if (queue.top().task_id != id) kept.push(queue.top());
  }
  queue = std::move(kept);
}

// Collects the survivors in a vector and builds the queue from it once, so removing many ids costs
// one pass instead of one per id.
void TaskScheduler::Core::remove_from_queue_locked(const std::unordered_set<Uuid>& ids) {
  std::vector<QueueEntry> kept;
  kept.reserve(queue.size());
  for (; !queue.empty(); queue.pop()) {
    if (!ids.contains(queue.top().task_id)) kept.push_back(queue.top());
  }
  queue = PendingQueue(QueueOrder{}, std::move(kept));
}

// Once the record is gone, is_current_locked is false for that run, which can then no longer
// commit. The runner itself may still be working: it sees the request through its own token, and
// live_runs is left alone here.
void TaskScheduler::Core::end_run_locked(const Uuid& id) {
  auto it = running.find(id);
  if (it == running.end()) return;
  it->second.stop.request_stop();
  running.erase(it);
}

// The id alone is not enough. If run 4 of a task is ended and run 5 starts before run 4 returns, a
// record exists again, but its generation 5 tells run 4 that it is no longer current.
bool TaskScheduler::Core::is_current_locked(const Uuid& id, std::uint64_t generation) const {
  auto it = running.find(id);
  return it != running.end() && it->second.generation == generation;
}

// Asks live_runs, not running, because end_run_locked empties running at once while the old runner
// may still be using the upload. Clearing the id on the task means the same upload is handed out
// only once.
std::optional<AbandonedUpload> TaskScheduler::Core::take_idle_upload_locked(const Uuid& id) {
  auto it = tasks.find(id);
  if (it == tasks.end() || live_runs.contains(id)) return std::nullopt;
  UploadTask& task = it->second;
  if (!task.upload_id || task.status == TaskStatus::Completed) return std::nullopt;
  AbandonedUpload upload{id, task.remote_path, *task.upload_id};
  task.upload_id.reset();
  return upload;
}

void TaskScheduler::Core::abort_upload(const std::shared_ptr<Core>& self, AbandonedUpload upload) {
  {
    // Counted before the post, so a stop() that begins before the work runs still waits for it.
    std::lock_guard runners(runners_mutex);
    ++active_runners;
  }
  asio::post(runtime.blocking, [self, upload = std::move(upload)] {
    // The two steps are independent: an empty upload id skips the abort, and the object is
    // discarded only when the flag asks for it.
    if (!upload.upload_id.empty())
      self->runtime.transfer->abort_upload(upload.task_id, upload.key, upload.upload_id);
    if (upload.object) self->runtime.transfer->discard_object(upload.task_id, upload.key);
    std::lock_guard runners(self->runners_mutex);
    --self->active_runners;
    self->runners_done.notify_all();
  });
}

// The lock meant here is emit_mutex. dispatch_once calls this after releasing the state mutex but
// with emit_mutex still held, which keeps events in the order of their changes.
void TaskScheduler::Core::emit_locked(std::vector<UploadEvent> events) const {
  for (UploadEvent& e : events) bus->emit(std::move(e));
}

void TaskScheduler::Core::dispatch_loop(std::stop_token stop, std::weak_ptr<Core> weak) {
  support::Sleeper& sleeper = runtime.sleeper != nullptr ? *runtime.sleeper : support::thread_sleeper();
  support::Clock& clock = runtime.clock != nullptr ? *runtime.clock : support::system_clock();
  // A round that overruns its tick does not delay the later ones: the ticks missed meanwhile come at once.
  support::PeriodicTimer tick(kTick, clock, sleeper);
  while (tick.wait(stop)) {
    // The strong reference lasts for one round only, so a waiting loop does not keep the state
    // alive. If it turns out to be the last one, the destructor runs on this thread, and
    // afterwards the loop touches only its own locals.
    auto self = weak.lock();
    if (!self) return;
    dispatch_once(self);
  }
}

void TaskScheduler::Core::dispatch_once(const std::shared_ptr<Core>& self) {
  // No run starts with a sign-in the service refused; the queue goes on once it changes.
  if (runtime.transfer->sign_in_refused()) return;
  std::unique_lock emit(emit_mutex);
  UploadTask copy;
  std::uint64_t generation = 0;
  std::stop_token run_stop;
  TaskStatus old_status = TaskStatus::Queued;
  std::optional<Permit> permit;
  {
    std::lock_guard state(mutex);
    if (stopped || queue.empty()) return;
    // The entry is popped before its task is checked, so a stale one uses up the round and the
    // next entry waits for the next tick.
    QueueEntry entry = queue.top();
    queue.pop();
    auto it = tasks.find(entry.task_id);
    // Only tasks still waiting are started; the entry of a task paused, cancelled, deleted or already
    // running meanwhile is dropped here.
    if (it == tasks.end()) return;
    UploadTask& task = it->second;
    if (task.status != TaskStatus::Pending && task.status != TaskStatus::Queued) return;
    // Does not wait for a slot. Without one, the same entry goes back with its old time and
    // sequence number, and a Pending task becomes Queued without an event.
    permit = task_permits.try_acquire();
    if (!permit) {
      if (task.status != TaskStatus::Queued) task.set_status(TaskStatus::Queued);
      queue.push(entry);
      return;
    }
    // The run works on this copy, taken before the change, so it still carries the Pending or
    // Queued status.
    copy = task;
    old_status = task.status;
    task.set_status(TaskStatus::Uploading);
    generation = ++next_generation;
    RunRecord& record = running[entry.task_id];
    record.stop.request_stop();  // a leftover record cannot exist for a waiting task; be safe all the same
    record = RunRecord{generation, std::stop_source()};
    // Must follow the assignment above: a token of the replaced source would already be stopped.
    run_stop = record.stop.get_token();
    start_times[entry.task_id] = std::chrono::steady_clock::now();
    // A count rather than a flag, since an ended run may still be returning when the task is
    // started again; the task then has 2.
    ++live_runs[entry.task_id];
    {
      // Done while the state mutex is held and `stopped` is false. stop() sets `stopped` under
      // that mutex before it waits, so it either prevents this run or finds it counted.
      std::lock_guard runners(runners_mutex);
      ++active_runners;
    }
  }
  // Sent before the runner is posted, so the change to Uploading precedes whatever the run itself
  // announces.
  emit_locked({event::TaskStatusChanged{copy.id, old_status, TaskStatus::Uploading}});
  emit.unlock();

  auto held = std::make_shared<Permit>(std::move(*permit));
  asio::post(runtime.blocking, [self, copy = std::move(copy), generation, run_stop, held]() mutable {
    self->run_task(self, std::move(copy), generation, run_stop);
    held.reset();  // the task permit goes back only after the outcome is out
    std::lock_guard runners(self->runners_mutex);
    --self->active_runners;
    self->runners_done.notify_all();
  });
}

// ---- TaskScheduler

TaskScheduler::TaskScheduler(UploadConfig config, std::shared_ptr<EventBus> bus,
                             std::shared_ptr<CheckpointManager> checkpoints, SchedulerRuntime runtime,
                             TaskMap paused, std::vector<UploadTask> waiting)
    : core_(std::make_shared<Core>(config, std::move(bus), std::move(checkpoints), std::move(runtime))) {
  core_->tasks = validate_paused_tasks(std::move(paused));
  if (waiting.empty()) return;
  std::size_t queued = 0;
  for (UploadTask& task : waiting) {
    // An id already held wins: a restored paused task is kept over a waiting one, and the first of
    // two waiting entries over the second.
    if (core_->tasks.contains(task.id)) continue;
    // Runs before the task is queued and without the state mutex held. The aborts are posted at
    // once, so the blocking executor can get work before start().
    for (AbandonedUpload& dropped : core_->take_stored_task(task))
      core_->abort_upload(core_, std::move(dropped));
    task.status = TaskStatus::Queued;
    std::lock_guard state(core_->mutex);
    // Must come before the emplace, which moves the task away.
    core_->enqueue_locked(task);
    core_->tasks.emplace(task.id, std::move(task));
    ++queued;
  }
  log::info(kSchedulerTarget, "Queued {} tasks left waiting by the last run", queued);
}

void TaskScheduler::start() const {
  {
    // The block ends before verify_startup_state, which locks the same mutex.
    std::lock_guard state(core_->mutex);
    if (core_->started) return;
    core_->started = true;
  }
  log::info(kSchedulerTarget, "Starting task scheduler");
  verify_startup_state(*core_);
  // Core owns the threads and shares the bus, so strong references in their callbacks would keep
  // it alive for good. Once it is gone, the handler does nothing.
  std::weak_ptr<Core> weak = core_;
  // The part handler is in place before the loops exist, so no part event of a run can pass it by.
  core_->bus->subscribe([weak](const UploadEventEnvelope& envelope) {
    if (auto self = weak.lock()) TaskScheduler(self).on_event(envelope);
  });
  Core* core = core_.get();
  core_->command_thread =
      std::jthread([core, weak](std::stop_token stop) { core->command_loop(stop, weak); });
  core_->dispatch_thread =
      std::jthread([core, weak](std::stop_token stop) { core->dispatch_loop(stop, weak); });
}

void TaskScheduler::stop() const {
  core_->channel.close();
  {
    // Both locks are released before the joins below, because a dispatch round in progress needs
    // them to finish.
    std::unique_lock emit(core_->emit_mutex);
    std::lock_guard state(core_->mutex);
    core_->stopped = true;
    for (auto& [id, record] : core_->running) record.stop.request_stop();
  }
  for (std::jthread* t : {&core_->command_thread, &core_->dispatch_thread}) {
    t->request_stop();
    // When called on one of the loop threads, that thread is not joined here but left to the
    // destructor of Core.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  // The count covers runs and posted aborts, so the blocking executor must still be running or the
  // wait does not end.
  std::unique_lock runners(core_->runners_mutex);
  core_->runners_done.wait(runners, [&] { return core_->active_runners == 0; });
}

std::expected<void, std::string> TaskScheduler::send(SchedulerCommand command) const {
  return core_->channel.send(std::move(command));
}

// The fields are copied because the envelope is only borrowed for this call, and the captured
// handle keeps the state alive until the hook has run. The hooks are not counted as runners, so
// stop() does not wait for them.
void TaskScheduler::on_event(const UploadEventEnvelope& envelope) const {
  if (const auto* done = envelope.event.get_if<event::ChunkUploadCompleted>()) {
    asio::post(core_->runtime.workers,
               [self = *this, id = done->task_id, index = done->chunk_index, etag = done->etag]() {
                 self.handle_chunk_completed(id, index, etag);
               });
  } else if (const auto* init = envelope.event.get_if<event::MultipartUploadInitiated>()) {
    asio::post(core_->runtime.workers, [self = *this, id = init->task_id, upload_id = init->upload_id]() {
      self.save_checkpoint_after_init(id, upload_id);
    });
  }
}

std::expected<void, CommandError> TaskScheduler::save_checkpoint(const UploadTask& task,
                                                                 std::optional<std::string> upload_id) const {
  // An id passed in takes precedence over the task's own; with neither, the checkpoint is saved
  // without one.
  if (!upload_id) upload_id = task.upload_id;
  CheckpointInfo checkpoint = CheckpointInfo::from_task(task, std::move(upload_id));
  log_checkpoint_save(checkpoint);
  if (auto saved = core_->checkpoints->save(checkpoint); !saved) {
    return std::unexpected(wrap_checkpoint_error("Failed to save checkpoint: ", saved.error()));
  }
  return {};
}

std::expected<std::optional<CheckpointInfo>, CommandError> TaskScheduler::load_checkpoint(
    const Uuid& task_id) const {
  auto loaded = core_->checkpoints->load(task_id);
  if (!loaded) return std::unexpected(wrap_checkpoint_error("Failed to load checkpoint: ", loaded.error()));
  // An empty optional from the store is passed on as success, so callers must check both layers.
  return std::move(*loaded);
}

std::expected<void, CommandError> TaskScheduler::remove_checkpoint(const Uuid& task_id) const {
  if (auto removed = core_->checkpoints->remove(task_id); !removed) {
    return std::unexpected(wrap_checkpoint_error("Failed to remove checkpoint: ", removed.error()));
  }
  return {};
}

}  // namespace tessora::upload
