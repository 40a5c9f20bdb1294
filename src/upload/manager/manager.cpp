/*
 * Builds the upload core from the database and a runtime, then turns calls on stored tasks into
 * store work and scheduler messages. Scheduler events flow into the main bus, which feeds the log,
 * the state manager and the announcements bus; completions take the longer way through the state
 * manager. Creating, pausing and resuming do their store work before they send, so an error there
 * leaves the scheduler without a message. Deleting sends its cancel first and removes the records
 * afterwards. `create` must come before `start`, which sets the timers and the scheduler going.
 */
#include "upload/manager/manager.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "upload/manager/part_plan.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/store/event_delivery.hpp"
#include "upload/store/system_status_report.hpp"

namespace tessora::upload {

namespace {

CommandError channel_error(std::string_view action, const std::string& text) {
  return CommandError::upload(fmt::format("Failed to {} task: {}", action, text));
}

CommandError not_found(const Uuid& id) {
  return CommandError::task_not_found(id.to_string());
}

// Runs as a posted job with no caller waiting for its result, so a failed removal is logged and
// goes no further.
void cleanup_completed_checkpoint(const std::shared_ptr<CheckpointManager>& checkpoints, const Uuid& id) {
  if (auto removed = checkpoints->remove(id); removed) {
    log::info(kManagerTarget, "Successfully cleaned up checkpoint for completed task: {}", id.to_string());
  } else {
    log::error(kManagerTarget, "Failed to remove checkpoint for completed task {}: {}", id.to_string(),
               removed.error());
  }
}

// The tasks whose status row reads "Pending" or "Queued": what the last run left waiting, in creation
// order (the scheduler's queue puts priority first). A snapshot that does not read so is left alone.
std::vector<UploadTask> load_waiting_tasks(const database::TaskDbPool& pool) {
  std::vector<UploadTask> waiting;
  // One query per status, so a failed read of the Pending rows still lets the Queued ones load,
  // and the other way round.
  for (std::string_view status : {"Pending", "Queued"}) {
    auto records = database::get_task_data_by_status(pool, status);
    if (!records) {
      log::warn(kManagerTarget, "Failed to load {} tasks: {}", status, records.error());
      continue;
    }
    for (const auto& [id_text, snapshot] : *records) {
      auto parsed = TaskSnapshot::parse(snapshot);
      if (!parsed) {
        log::warn(kManagerTarget, "Failed to parse waiting task {}: {}", id_text, parsed.error().text());
        continue;
      }
      const TaskStatus stored = parsed->task.status;
      // Row and snapshot may disagree between the two waiting states: a Pending row with a Queued
      // snapshot is still taken. A snapshot that says Paused, for example, is left out.
      if (stored != TaskStatus::Pending && stored != TaskStatus::Queued) {
        log::warn(kManagerTarget, "Task {} is {} in its row but {} in its snapshot, not queued", id_text,
                  status, name(stored));
        continue;
      }
      waiting.push_back(std::move(parsed->task));
    }
  }
  // The list holds the Pending tasks followed by the Queued ones, so it needs a sort to get one
  // creation order across both. Being stable, the sort leaves tasks with equal creation times in
  // the order they were read.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const UploadTask& a, const UploadTask& b) { return a.created_at < b.created_at; });
  if (!waiting.empty())
    log::info(kManagerTarget, "Loaded {} waiting tasks for scheduler initialization", waiting.size());
  return waiting;
}

}  // namespace

// Two ways of yielding no task are kept apart: an error means the record could not be read, and
// `create` counts it as failed; an empty optional means the record was readable but is skipped,
// and it is not counted.
std::expected<std::optional<UploadTask>, CommandError> restore_paused_task(std::string id_text,
                                                                           std::string_view snapshot) {
  auto id = Uuid::parse(id_text);
  if (!id) {
    return std::unexpected(
        CommandError::database(fmt::format("Invalid task ID {}: {}", id_text, id.error().message())));
  }
  // From here on messages use the id as the parsed value prints it, not the text found in the row.
  const std::string text = id->to_string();
  auto parsed = TaskSnapshot::parse(snapshot);
  if (!parsed) {
    return std::unexpected(CommandError::database(
        fmt::format("Failed to deserialize task snapshot for {}: {}", text, parsed.error().text())));
  }
  UploadTask& task = parsed->task;
  if (task.status != TaskStatus::Paused) {
    log::warn(kManagerTarget, "Task {} is not in Paused status, skipping restoration", text);
    return std::optional<UploadTask>();
  }
  std::error_code ec;
  // The NUL test comes first because the system call behind `exists` stops at the first NUL and
  // would test a shorter path. The `error_code` overload does not throw for file system errors; a
  // path that cannot be examined counts as missing.
  if (support::holds_nul(task.file_path) || !std::filesystem::exists(task.file_path, ec) || ec) {
    log::warn(kManagerTarget, "File for task {} no longer exists at {}, skipping restoration", text,
              task.file_path);
    return std::optional<UploadTask>();
  }
  log::info(kManagerTarget, "Successfully parsed paused task {} (file: {})", text, task.file_path);
  return std::optional<UploadTask>(std::move(task));
}

// The removal is posted to the executor instead of being run in the handler, so dispatching the
// event does not wait for SQLite. The job captures the checkpoint store by shared pointer and the
// id by value, because the envelope is only a reference that may be gone when the job runs.
EventHandler on_task_completed_cleanup(std::shared_ptr<CheckpointManager> checkpoints,
                                       asio::any_io_executor executor) {
  return [checkpoints = std::move(checkpoints),
          executor = std::move(executor)](const UploadEventEnvelope& envelope) {
    const auto* done = envelope.event.get_if<event::TaskCompleted>();
    if (done == nullptr) return;
    log::info(kManagerTarget, "Received TaskCompleted event for task {}, starting checkpoint cleanup",
              done->task_id.to_string());
    asio::post(executor,
               [checkpoints, id = done->task_id]() { cleanup_completed_checkpoint(checkpoints, id); });
  };
}

// Validation failure is the only error returned here. Paused or waiting records that cannot be
// read are logged and left out, so a damaged row does not keep the manager from being built.
std::expected<UploadManager, CommandError> UploadManager::create(UploadConfig config,
                                                                 database::TaskDbPool pool,
                                                                 UploadRuntime runtime) {
  auto checkpoints = std::make_shared<CheckpointManager>(pool);
  if (auto valid = config.validate(); !valid) return std::unexpected(CommandError::unknown(valid.error()));
  // Held as a shared pointer to const, so copies of the manager read one configuration that none
  // of them can change.
  auto shared_config = std::make_shared<const UploadConfig>(config);

  // Two buses are needed because the interface must hear of a completion later than the internal
  // listeners do. `bus` carries events as they happen; `announcements` carries what the interface
  // is told.
  auto bus = std::make_shared<EventBus>();
  auto announcements = std::make_shared<EventBus>();
  bus->subscribe(log_upload_event);
  // Completions reach the interface from the state manager, once their state is stored.
  bus->subscribe([announcements](const UploadEventEnvelope& envelope) {
    // Both completion kinds are held back here, the retry one too. Letting either through would
    // announce it twice: once now and once from the state manager.
    const EventKind kind = envelope.event.kind();
    if (kind != EventKind::TaskCompleted && kind != EventKind::RetryTaskCompleted)
      announcements->dispatch(envelope);
  });
  // The interface emitter listens to `announcements` and not to `bus`; subscribed to `bus` it
  // would bypass the filter above.
  announcements->subscribe(spawn_frontend_emit(runtime.sink, runtime.workers));
  auto state_manager = std::make_shared<StateManager>(pool);
  // This is the other half of the filter: the state manager dispatches the withheld completions
  // itself. Without this hook the interface would never hear that a task is done.
  state_manager->announce_completions_to(
      [announcements](const UploadEventEnvelope& envelope) { announcements->dispatch(envelope); });

  log::info(kManagerTarget, "Loading paused tasks for scheduler initialization");
  std::vector<std::pair<std::string, std::string>> records;
  if (auto loaded = database::get_task_data_by_status(pool, "Paused"); loaded) {
    records = std::move(*loaded);
  } else {
    log::warn(kManagerTarget, "Failed to load paused tasks: {}, starting with empty task list",
              loaded.error());
  }
  TaskMap paused;
  int loaded_count = 0;
  int failed = 0;
  for (auto& [id_text, snapshot] : records) {
    // The id text is copied into the call, not moved, because the warning below still prints it.
    auto restored = restore_paused_task(id_text, snapshot);
    if (!restored) {
      log::warn(kManagerTarget, "Failed to parse paused task {}: {}", id_text, restored.error());
      ++failed;
    } else if (*restored) {
      // The id is copied out before the task is moved into the map, so the key does not depend on
      // reading a task that is being moved from.
      const Uuid id = (*restored)->id;
      paused.insert_or_assign(id, std::move(**restored));
      ++loaded_count;
    }
  }
  if (loaded_count > 0)
    log::info(kManagerTarget, "Loaded {} paused tasks for scheduler initialization", loaded_count);
  if (failed > 0) log::warn(kManagerTarget, "Failed to load {} paused tasks", failed);

  // Read before the scheduler is built, since the waiting tasks are handed over through its
  // constructor along with the paused ones.
  std::vector<UploadTask> waiting = load_waiting_tasks(pool);

  // A status report counts the stored tasks: it starts once the envelope's change is written.
  bus->subscribe(spawn_state_manager_handler(
      *state_manager, runtime.workers,
      spawn_system_status_update(runtime.sink, std::make_shared<const StateManager>(*state_manager),
                                 runtime.workers)));

  // The scheduler gets a bus of its own with a forwarder to the manager's bus. Listeners added to
  // the manager's bus later, such as the cleanup in `start`, therefore receive scheduler events
  // too.
  auto scheduler_bus = std::make_shared<EventBus>();
  scheduler_bus->subscribe(forward_upload_event(bus));
  SchedulerRuntime scheduler_runtime{runtime.workers, runtime.blocking, runtime.transfer, runtime.sleeper,
                                     runtime.clock};
  // The scheduler shares this very `CheckpointManager`. The per-task write locks live inside the
  // object, so a second instance on the same pool would not serialise its saves and removals with
  // those made here.
  TaskScheduler scheduler(config, std::move(scheduler_bus), checkpoints, std::move(scheduler_runtime),
                          std::move(paused), std::move(waiting));
  return UploadManager(std::move(scheduler), std::move(state_manager), std::move(shared_config),
                       std::move(bus), std::move(announcements), std::move(checkpoints), runtime.workers);
}

// Call it once per manager, copies included: they share the bus, and each call subscribes another
// cleanup listener.
std::expected<void, CommandError> UploadManager::start() const {
  log::info(kManagerTarget, "Starting upload manager");
  checkpoints_->initialize();
  state_manager_->start(workers_);
  // The listener goes in before the scheduler runs: a TaskCompleted emitted earlier would miss it and leave
  // the task's checkpoint behind.
  event_bus_->subscribe(on_task_completed_cleanup(checkpoints_, workers_));
  scheduler_.start();
  log::info(kManagerTarget, "Upload manager started successfully");
  return {};
}

// Acts on the scheduler alone; the bus subscriptions and the state manager's timers are not
// touched here.
void UploadManager::stop() const {
  scheduler_.stop();
}

// The task is stored first and sent second. A failed write therefore ends the call before the
// scheduler knows the task, and a task that does reach the scheduler already has its rows.
std::expected<Uuid, CommandError> UploadManager::create_task(std::string file_path, std::string remote_path,
                                                             std::uint64_t file_size, TaskPriority priority,
                                                             std::optional<Metadata> metadata) const {
  const UploadConfig config = *config_;
  const std::uint64_t part_size = choose_part_size(file_size, config.chunk_size);
  UploadTask task = UploadTask::make(std::move(file_path), std::move(remote_path), file_size, part_size);
  task.priority = priority;
  task.max_retries = config.max_retries;
  if (metadata) task.metadata = std::move(*metadata);
  // Kept apart because the task is moved into the message below, while the log line and the return
  // value still need its id.
  const Uuid id = task.id;

  // Only the totals are filled in; the other fields keep their initial values. The chunk count
  // comes from the planned task, so it agrees with the part size chosen above.
  UploadProgress progress;
  progress.total_bytes = file_size;
  progress.total_chunks = task.chunks.size();
  if (auto stored = state_manager_->save_task_state(task, progress); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto sent = scheduler_.send(command::AddTask{std::move(task)}); !sent) {
    return std::unexpected(CommandError::upload("Failed to add task: " + sent.error()));
  }
  log::info(kManagerTarget, "Created upload task: {}", id.to_string());
  return id;
}

// Works in two passes: plan every file, store the whole list, then send task by task. The three
// lists share one index, so result i belongs to file i whether it is an id or an error.
std::vector<std::expected<Uuid, CommandError>> UploadManager::create_tasks(std::vector<NewTask> files) const {
  const UploadConfig config = *config_;
  std::vector<std::pair<UploadTask, UploadProgress>> planned;
  planned.reserve(files.size());
  for (NewTask& f : files) {
    const std::uint64_t part_size = choose_part_size(f.file_size, config.chunk_size);
    UploadTask task =
        UploadTask::make(std::move(f.file_path), std::move(f.remote_path), f.file_size, part_size);
    task.priority = f.priority;
    task.max_retries = config.max_retries;
    if (f.metadata) task.metadata = std::move(*f.metadata);
    UploadProgress progress;
    progress.total_bytes = f.file_size;
    progress.total_chunks = task.chunks.size();
    planned.emplace_back(std::move(task), progress);
  }
  auto stored = state_manager_->save_task_states(planned);
  std::vector<std::expected<Uuid, CommandError>> results;
  results.reserve(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // One failure costs one file: its error is put in the file's slot and the loop moves on. The
    // `push` here must not be skipped, or later results would shift to the wrong files.
    if (!stored[i]) {
      results.emplace_back(std::unexpected(std::move(stored[i].error())));
      continue;
    }
    const Uuid id = planned[i].first.id;
    if (auto sent = scheduler_.send(command::AddTask{std::move(planned[i].first)}); !sent) {
      results.emplace_back(std::unexpected(CommandError::upload("Failed to add task: " + sent.error())));
      continue;
    }
    log::info(kManagerTarget, "Created upload task: {}", id.to_string());
    results.emplace_back(id);
  }
  return results;
}

// Drops the progress half of the snapshot. The answer is the stored state, which the control
// methods below use for their decisions, and not a question put to the scheduler.
std::optional<UploadTask> UploadManager::get_task(const Uuid& id) const {
  auto snapshot = state_manager_->get_task(id);
  if (!snapshot) return std::nullopt;
  return std::move(snapshot->task);
}

std::optional<TaskSnapshot> UploadManager::get_task_snapshot(const Uuid& id) const {
  return state_manager_->get_task(id);
}

// The failure is logged and also returned, so a caller can tell an unreadable store from an empty
// list.
std::expected<std::vector<TaskSnapshot>, CommandError> UploadManager::get_all_tasks() const {
  auto all = state_manager_->load_all_tasks();
  if (!all) log::warn(kStateManagerTarget, "Failed to get all tasks from database: {}", all.error());
  return all;
}

std::expected<std::vector<TaskSnapshot>, CommandError> UploadManager::get_tasks_by_status(
    TaskStatus status) const {
  auto snapshots = state_manager_->load_tasks_by_status(status);
  if (!snapshots) {
    log::warn(kStateManagerTarget, "Failed to get tasks by status {} from database: {}", name(status),
              snapshots.error());
  }
  return snapshots;
}

std::expected<std::vector<std::string>, CommandError> UploadManager::get_task_ids_by_status(
    std::string_view status) const {
  return database::get_task_id_strings_by_status(state_manager_->db(), status);
}

// Decides by the stored status. A task that is not stored, or is stored as Queued or Paused for
// instance, gives success without writing anything, so the pause goes ahead without a new
// checkpoint.
std::expected<void, CommandError> UploadManager::save_pause_checkpoint(const Uuid& id) const {
  if (auto task = get_task(id); task && task->status == TaskStatus::Uploading) {
    // The checkpoint keeps the stored upload id: a checkpoint without it would make a resume start a new
    // upload and list the parts of the old one for completion.
    return save_checkpoint(id, task->upload_id);
  }
  return {};
}

// The checkpoint is written before the pause is sent. If the save fails, no message goes out and
// the caller gets the save error.
std::expected<void, CommandError> UploadManager::pause_task(const Uuid& id) const {
  if (auto saved = save_pause_checkpoint(id); !saved) return saved;
  if (auto sent = scheduler_.send(command::Pause{id}); !sent)
    return std::unexpected(channel_error("pause", sent.error()));
  log::info(kManagerTarget, "Paused task: {}", id.to_string());
  return {};
}

std::vector<std::expected<void, CommandError>> UploadManager::pause_tasks(std::span<const Uuid> ids) const {
  // Each slot starts as success, so the code below writes only the failures.
  std::vector<std::expected<void, CommandError>> results(ids.size());
  std::unordered_set<Uuid> uploading;
  if (auto rows = get_task_ids_by_status(name(TaskStatus::Uploading)); rows) {
    for (const std::string& text : *rows) {
      // A row whose id does not parse is passed over; it could not equal any of the requested ids.
      if (auto id = Uuid::parse(text)) uploading.insert(*id);
    }
  } else {
    // Without the rows, every task is looked at as pause_task does.
    for (const Uuid& id : ids) uploading.insert(id);
  }
  std::vector<Uuid> sent;
  sent.reserve(ids.size());
  // Maps each entry of `sent` back to its place in `ids`. With ids A, B, C and a failed save for
  // B, `sent` is A, C and `sent_at` is 0, 2. If the message then fails, slots 0 and 2 get the
  // pause error and slot 1 keeps its save error.
  std::vector<std::size_t> sent_at;
  sent_at.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Uuid& id = ids[i];
    // The set narrows down which tasks need a lookup; `save_pause_checkpoint` reads the stored
    // status again, so a task that has left Uploading since the query gets no checkpoint.
    if (uploading.contains(id)) {
      if (auto saved = save_pause_checkpoint(id); !saved) {
        results[i] = std::unexpected(std::move(saved.error()));
        continue;
      }
    }
    sent.push_back(id);
    sent_at.push_back(i);
  }
  // Reached with no ids at all or with a failed save for each of them; no empty message is queued.
  if (sent.empty()) return results;
  // The message takes a copy of `sent`, because the log loop below still walks the list.
  if (auto queued = scheduler_.send(command::PauseTasks{sent}); !queued) {
    for (std::size_t i : sent_at) results[i] = std::unexpected(channel_error("pause", queued.error()));
    return results;
  }
  for (const Uuid& id : sent) log::info(kManagerTarget, "Paused task: {}", id.to_string());
  return results;
}

// The stored task is read first because it travels with the message. A task without a checkpoint
// skips the check and is resumed just the same.
std::expected<void, CommandError> UploadManager::resume_task(const Uuid& id) const {
  auto stored = get_task(id);
  if (!stored) return std::unexpected(not_found(id));
  auto checkpoint = load_checkpoint(id);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  std::optional<command::StoredUpload> dropped;
  if (*checkpoint) {
    // When the checkpoint carries an MD5 this reads the whole local file, so the call can take
    // long for a large one.
    if (validate_checkpoint(**checkpoint)) {
      // The percentage comes from the bytes in the checkpoint: 8 MiB of 64 MiB prints as 12.5%.
      log::info(kManagerTarget, "Found valid checkpoint for task: {}, resuming from {}%", id.to_string(),
                format_shortest(checkpoint_percentage(**checkpoint)));
    } else {
      log::info(kManagerTarget, "Invalid checkpoint found for task: {}, will restart upload", id.to_string());
      // The stale row has to go before the message is sent, or it could still be found once the
      // task runs again. If the removal fails, nothing is sent.
      if (auto removed = remove_checkpoint(id); !removed) return removed;
      // Nothing continues the dropped checkpoint's upload: the scheduler has it aborted.
      if ((*checkpoint)->upload_id)
        dropped = command::StoredUpload{(*checkpoint)->remote_path, *(*checkpoint)->upload_id};
    }
  }
  if (auto sent = scheduler_.send(command::Resume{id, std::move(stored), std::move(dropped)}); !sent) {
    return std::unexpected(channel_error("resume", sent.error()));
  }
  log::info(kManagerTarget, "Resumed task: {}", id.to_string());
  return {};
}

// Sends the id alone. Uploads known only from the stored records are not named; `discard_task` is
// the variant that adds them.
std::expected<void, CommandError> UploadManager::cancel_task(const Uuid& id) const {
  if (auto sent = scheduler_.send(command::Cancel{id}); !sent) {
    return std::unexpected(channel_error("cancel", sent.error()));
  }
  log::info(kManagerTarget, "Cancelled task: {}", id.to_string());
  return {};
}

// The lookup turns an unknown id into an error before anything is queued. No checkpoint is read or
// checked on this path, unlike in `resume_task`.
std::expected<void, CommandError> UploadManager::retry_task(const Uuid& id) const {
  auto stored = get_task(id);
  if (!stored) return std::unexpected(not_found(id));
  if (auto sent = scheduler_.send(command::Retry{id, std::move(stored)}); !sent) {
    return std::unexpected(channel_error("retry", sent.error()));
  }
  log::info(kManagerTarget, "Retrying task: {}", id.to_string());
  return {};
}

std::vector<command::StoredUpload> UploadManager::stored_uploads(const Uuid& id) const {
  std::vector<command::StoredUpload> uploads;
  // A Completed task is left out because its multipart upload has been put together and there is
  // nothing to abort.
  if (auto stored = get_task(id); stored && stored->status != TaskStatus::Completed && stored->upload_id) {
    uploads.push_back({stored->remote_path, *stored->upload_id});
  }
  // A checkpoint that fails to load adds nothing and the method still answers. Snapshot and
  // checkpoint usually name the same upload, which is listed once; a differing path or upload id
  // makes a second entry.
  if (auto checkpoint = load_checkpoint(id); checkpoint && *checkpoint && (*checkpoint)->upload_id) {
    command::StoredUpload u{(*checkpoint)->remote_path, *(*checkpoint)->upload_id};
    if (std::find(uploads.begin(), uploads.end(), u) == uploads.end()) uploads.push_back(std::move(u));
  }
  return uploads;
}

std::expected<void, CommandError> UploadManager::discard_task(const Uuid& id) const {
  // Read before the records go: the scheduler aborts them even when it holds no task under the id.
  return discard_task(id, stored_uploads(id));
}

// For callers that collect the uploads earlier, for instance before removing the records that name
// them. The list is passed on as given and nothing is read from the store.
std::expected<void, CommandError> UploadManager::discard_task(
    const Uuid& id, std::vector<command::StoredUpload> uploads) const {
  if (auto sent = scheduler_.send(command::Cancel{id, std::move(uploads)}); !sent) {
    return std::unexpected(channel_error("cancel", sent.error()));
  }
  log::info(kManagerTarget, "Cancelled task: {}", id.to_string());
  return {};
}

// The cancel must come first: it reads the upload ids from the snapshot and the checkpoint, which
// the next two steps delete. After an error in a later step the cancel is already queued, but the
// call can be repeated, since removing a checkpoint that is gone succeeds.
std::expected<void, CommandError> UploadManager::delete_task(const Uuid& id) const {
  if (auto cancelled = discard_task(id); !cancelled) return cancelled;
  if (auto removed = remove_checkpoint(id); !removed) return removed;
  if (auto deleted = state_manager_->delete_task(id); !deleted) return deleted;
  log::info(kManagerTarget, "Deleted task: {}", id.to_string());
  return {};
}

std::expected<void, CommandError> UploadManager::save_checkpoint(const Uuid& id,
                                                                 std::optional<std::string> upload_id) const {
  auto task = get_task(id);
  if (!task) return {};
  // An id given by the caller wins over the stored one.
  if (!upload_id) upload_id = task->upload_id;
  CheckpointInfo checkpoint = CheckpointInfo::from_task(*task, std::move(upload_id));
  // The stored task does not carry the file identity of its upload; the checkpoint of the same upload does.
  if (auto kept = checkpoints_->load(id); kept && *kept && (*kept)->upload_id == checkpoint.upload_id) {
    checkpoint.file_identity = (*kept)->file_identity;
  }
  if (auto saved = checkpoints_->save(checkpoint); !saved) return saved;
  log::info(kManagerTarget, "Saved checkpoint for task: {}", id.to_string());
  return {};
}

std::expected<std::optional<CheckpointInfo>, CommandError> UploadManager::load_checkpoint(
    const Uuid& id) const {
  return checkpoints_->load(id);
}

// False also covers a file that cannot be read, in which case `resume_task` drops the checkpoint
// and restarts the upload.
bool UploadManager::validate_checkpoint(const CheckpointInfo& checkpoint) const {
  return checkpoints_->validate(checkpoint);
}

std::expected<void, CommandError> UploadManager::remove_checkpoint(const Uuid& id) const {
  return checkpoints_->remove(id);
}

}  // namespace tessora::upload
