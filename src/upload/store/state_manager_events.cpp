// StateManager: turning upload events into stored state, and the ordered hand-off from the bus.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "upload/store/database/sqlite_json.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/store/state_manager.hpp"

namespace tessora::upload {

namespace db = database;

namespace {

// Goes through the JSON writer, so the text is a number in the form the stored snapshot uses. A
// narrower integer argument would be ambiguous between this overload and the next, so callers pass
// exactly a double or a 64-bit count.
std::string number_json(double value) {
  json::Writer w;
  w.number(value);
  return w.take();
}

// Plain decimal digits are already valid JSON, so no writer is needed.
std::string number_json(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

// Tries the kinds from 0 upward and takes the first whose display prefix starts the text. The
// prefix is cut off because displaying the resulting error puts it back; keeping it would show it
// twice.
CommandError stored_task_error(std::string_view text) {
  for (int k = 0; k < CommandError::kKindCount; ++k) {
    const auto kind = static_cast<CommandError::Kind>(k);
    const std::string_view prefix = display_prefix(kind);
    if (text.starts_with(prefix)) return CommandError(kind, std::string(text.substr(prefix.size())));
  }
  return CommandError::upload(std::string(text));
}

// With a target, only the flag is raised and nothing is counted. The flag is not cleared here, so
// one flag can gather the requests of many events, and the caller must start it at false.
void StateManager::refresh(Refresh due) const {
  if (due.owed != nullptr) {
    *due.owed = true;
  } else {
    refresh_statistics(true);
  }
}

namespace {

// Builds the patch shared by a fresh progress event and the rewrite of a kept one. Each value is
// JSON text, not a raw value.
std::vector<db::FieldUpdate> progress_updates(const UploadProgress& progress, const std::string& now) {
  std::vector<db::FieldUpdate> updates;
  // A non-finite percentage would be stored as null and make the snapshot unreadable; keep the stored one.
  if (std::isfinite(progress.percentage))
    updates.push_back({"$.progress.percentage", number_json(progress.percentage)});
  updates.push_back({"$.progress.uploaded_bytes", number_json(progress.uploaded_bytes)});
  updates.push_back({"$.progress.completed_chunks", number_json(progress.completed_chunks)});
  updates.push_back({"$.progress.total_chunks", number_json(progress.total_chunks)});
  updates.push_back({"$.progress.speed", number_json(progress.speed)});
  // The time is plain text and needs JSON quoting, unlike the numbers above.
  updates.push_back({"$.task.updated_at", json::quote(now)});
  return updates;
}

// Yields two updates for the same part, its Completed status and its ETag, so both travel in one
// call. The first attempt and the rewrite of a kept part use the same pair.
std::vector<db::ChunkFieldUpdate> part_updates(std::uint64_t index, const std::string& etag) {
  return {{"status", index, json::quote(name(ChunkStatus::Completed))}, {"etag", index, json::quote(etag)}};
}

bool is_completion(EventKind kind) {
  return kind == EventKind::TaskCompleted || kind == EventKind::RetryTaskCompleted;
}

// Must cover the same kinds as is_completion: write_held_state dereferences this result for every
// waiting completion.
std::optional<Uuid> completion_task(const UploadEvent& e) {
  if (const auto* done = e.get_if<event::TaskCompleted>()) return done->task_id;
  if (const auto* retried = e.get_if<event::RetryTaskCompleted>()) return retried->task_id;
  return std::nullopt;
}

}  // namespace

// Besides answering, it leaves a note for write_held_state, which reclaims log space before its
// next attempt when a refusal came from a full disk. Other errors give false, and callers then
// drop the write after logging it.
bool StateManager::refused_write(const CommandError& error) const {
  if (!db::store_refused(error)) return false;
  if (db::store_full(error)) shared_->store_full.store(true);
  return true;
}

template <class Edit>
void StateManager::edit_held(const Uuid& task_id, Edit&& edit) const {
  // The edit runs under this lock, which is not recursive, so it must neither call another member
  // that takes held_mutex nor touch the database.
  std::lock_guard lock(shared_->held_mutex);
  auto it = shared_->held.find(task_id);
  if (it == shared_->held.end()) {
    // Edits a temporary first: most callers only clear a field, and that must not create an entry
    // for a task that has nothing kept.
    HeldWrites fresh;
    edit(fresh);
    if (!fresh.empty()) shared_->held.emplace(task_id, std::move(fresh));
    return;
  }
  edit(it->second);
  // No empty entry stays in the map, which is what lets holds_state and write_held_state test the
  // map alone.
  if (it->second.empty()) shared_->held.erase(it);
}

// Writes the error text first, then the status, and finally either keeps the whole set or clears
// an older kept one. If any step is refused, status, retry flag and error are kept together and
// all are written again later, even those already stored.
void StateManager::write_status(const Uuid& task_id, TaskStatus status, bool retry, Refresh due,
                                const std::optional<std::string>& error) const {
  const std::string id = task_id.to_string();
  bool kept = false;
  if (error) {
    // Stored as an error object: a plain string would make the whole stored task unreadable.
    std::vector<db::FieldUpdate> updates{{"$.task.error", stored_task_error(*error).to_json()}};
    if (auto r = db::update_snapshot_fields(db_, task_id, updates); !r) {
      log::warn(kStateManagerTarget, "Failed to update task error for {}: {}", id, r.error());
      // A refusal here does not stop the status write below; it only makes sure the error text is
      // tried again.
      kept = refused_write(r.error());
    }
  }
  // The snapshot and the status row report separately, so one can fail while the other is stored.
  const auto [synced, row] = db::write_task_status(db_, task_id, status);
  if (!synced) {
    if (retry) {
      log::warn(kStateManagerTarget, "Failed to update retry task status for {}: {}", id, synced.error());
    } else {
      log::warn(kStateManagerTarget, "Failed to update task status for {}: {}", id, synced.error());
    }
  }
  // Only for a stored task: events of a stopped run may arrive after the task was deleted.
  if (!row) {
    if (retry) {
      log::warn(kStateManagerTarget, "Failed to sync retry task status for {}: {}", id, row.error());
    } else {
      log::warn(kStateManagerTarget, "Failed to sync task status for {}: {}", id, row.error());
    }
  }
  // Only a refusal keeps the write. A failure of another sort has been logged above and is not
  // repeated.
  kept = kept || (!synced && refused_write(synced.error())) || (!row && refused_write(row.error()));
  edit_held(task_id, [&](HeldWrites& held) {
    if (kept) {
      // Logged only when no status was kept before, so repeated attempts on the same task do not
      // repeat this line.
      if (!held.status)
        log::warn(kStateManagerTarget, "Keeping the {} state of task {} until the store takes it",
                  name(status), id);
      held.status = HeldStatus{status, retry, error};
    } else {
      held.status.reset();  // this write, newer than the kept one, is stored (or its task is gone)
    }
  });
  // Asked for whether or not the write succeeded.
  refresh(due);
}

// Completions handled while no handler is set are dropped, but those still waiting for a kept
// status go to whichever handler is set when they are released.
void StateManager::announce_completions_to(EventHandler handler) const {
  std::lock_guard lock(shared_->held_mutex);
  shared_->announce = std::move(handler);
}

// Must run after write_status for the same event, because it decides by looking for a kept status
// that write_status would have left.
void StateManager::announce_or_hold(const UploadEventEnvelope& envelope) const {
  const std::optional<Uuid> task_id = completion_task(envelope.event);
  if (!task_id) return;
  EventHandler announce;
  {
    std::lock_guard lock(shared_->held_mutex);
    auto it = shared_->held.find(*task_id);
    // Only a kept status delays the completion; kept parts, progress or an upload id do not.
    if (it != shared_->held.end() && it->second.status) {
      shared_->held_announcements.push_back(envelope);
      return;
    }
    // Copied so the handler runs after the lock is released and may call back into the manager
    // without deadlocking.
    announce = shared_->announce;
  }
  if (announce) announce(envelope);
}

// Waiting completions count too, so the retry timer keeps going until they have been announced.
bool StateManager::holds_state() const {
  std::lock_guard lock(shared_->held_mutex);
  return !shared_->held.empty() || !shared_->held_announcements.empty();
}

// Works on a copy of the kept writes, in task id order, and for each task tries upload id, parts,
// status and progress. The first refusal ends the round and leaves the rest for the next call;
// completions released before that point are still announced.
bool StateManager::write_held_state() const {
  std::vector<std::pair<Uuid, HeldWrites>> work;
  {
    std::lock_guard lock(shared_->held_mutex);
    if (shared_->held.empty() && shared_->held_announcements.empty()) return true;
    // The copy lets the database calls run without the lock. A newer value may therefore be kept
    // meanwhile, which is why the upload id and part edits below compare before they forget.
    work.assign(shared_->held.begin(), shared_->held.end());
  }
  // A write-ahead log that filled the disk keeps it full until it is moved into the file and emptied.
  if (shared_->store_full.exchange(false)) (void)db::reclaim_log_space(db_);
  // write_status raises this through Refresh for each status it tries, so any number of tasks
  // leads to one refresh at the end.
  bool stored_status = false;
  bool still_refused = false;
  for (const auto& entry : work) {
    const Uuid& task_id = entry.first;
    const HeldWrites& writes = entry.second;
    // Each field goes when it is stored or its task is gone; a refusal ends the round.
    const auto settle = [&](const std::expected<void, CommandError>& r, auto&& forget) {
      // A refusal leaves the entry as it is. Any other result, including a different failure, goes
      // on to forget the write.
      if (!r && refused_write(r.error())) {
        still_refused = true;
        return;
      }
      edit_held(task_id, forget);
    };
    if (writes.upload_id) {
      std::vector<db::FieldUpdate> updates{{"$.task.upload_id", json::quote(*writes.upload_id)},
                                           {"$.task.updated_at", json::quote(db_.now_text())}};
      settle(db::update_snapshot_fields(db_, task_id, updates), [&](HeldWrites& h) {
        // Cleared only if the kept id is still the one just written; a different one must wait for
        // its own write.
        if (h.upload_id == writes.upload_id) h.upload_id.reset();
      });
      if (still_refused) break;
    }
    if (!writes.parts.empty()) {
      // All kept parts of the task go in one call, two updates each: parts 3 and 7 give four
      // updates.
      std::vector<db::ChunkFieldUpdate> updates;
      for (const auto& [index, etag] : writes.parts) {
        for (auto& u : part_updates(index, etag)) updates.push_back(std::move(u));
      }
      settle(db::update_chunk_fields(db_, task_id, updates), [&](HeldWrites& h) {
        for (const auto& [index, etag] : writes.parts) {
          if (auto it = h.parts.find(index); it != h.parts.end() && it->second == etag) h.parts.erase(it);
        }
      });
      if (still_refused) break;
    }
    if (writes.status) {
      const HeldStatus status = *writes.status;
      // write_status keeps or clears the entry itself, so settle is not used; the outcome is read
      // back from the map just below.
      write_status(task_id, status.status, status.retry, Refresh{&stored_status}, status.error);
      {
        std::lock_guard lock(shared_->held_mutex);
        auto it = shared_->held.find(task_id);
        still_refused = it != shared_->held.end() && it->second.status.has_value();
      }
      if (still_refused) break;
      log::info(kStateManagerTarget, "Stored the kept {} state of task {}", name(status.status),
                task_id.to_string());
    }
    if (writes.progress) {
      // The update time is taken now, so it tells when the store accepted the progress, not when
      // the event came.
      settle(db::update_snapshot_fields(db_, task_id, progress_updates(*writes.progress, db_.now_text())),
             [&](HeldWrites& h) { h.progress.reset(); });
      if (still_refused) break;
    }
  }
  // Completions whose task keeps no status write any more are announced, in the order they came.
  std::vector<UploadEventEnvelope> due;
  EventHandler announce;
  bool empty = false;
  {
    std::lock_guard lock(shared_->held_mutex);
    auto& waiting = shared_->held_announcements;
    for (auto it = waiting.begin(); it != waiting.end();) {
      // The dereference relies on announce_or_hold queuing only events for which completion_task
      // finds an id.
      auto held = shared_->held.find(*completion_task(it->event));
      if (held != shared_->held.end() && held->second.status) {
        ++it;
      } else {
        // Moved out under the lock and announced after it is released, for the same reason as in
        // announce_or_hold. If no handler is set, these completions are dropped.
        due.push_back(std::move(*it));
        it = waiting.erase(it);
      }
    }
    announce = shared_->announce;
    // Taken under the same lock as the release above, so the answer covers both the writes and the
    // completions of that moment.
    empty = shared_->held.empty() && waiting.empty();
  }
  if (announce) {
    for (const UploadEventEnvelope& e : due) announce(e);
  }
  if (stored_status) refresh_statistics(true);
  return empty;
}

void StateManager::handle_event(const UploadEventEnvelope& envelope) const {
  handle_one(envelope, Refresh{});
}

// Writes first, republishes second and announces a completion last, so whoever receives the
// envelope finds its change already stored or kept. Event kinds without a branch are republished
// only.
void StateManager::handle_one(const UploadEventEnvelope& envelope, Refresh due) const {
  const UploadEvent& e = envelope.event;
  if (const auto* created = e.get_if<event::TaskCreated>()) {
    log::debug(kStateManagerTarget, "Task created: {}", created->task_id.to_string());
  } else if (const auto* changed = e.get_if<event::TaskStatusChanged>()) {
    write_status(changed->task_id, changed->new_status, false, due);
  } else if (const auto* progress = e.get_if<event::ProgressUpdated>()) {
    update_progress(progress->task_id, progress->progress, due);
  } else if (const auto* part = e.get_if<event::ChunkUploadCompleted>()) {
    const std::string id = part->task_id.to_string();
    // A missing ETag is stored as empty text; only the log line below still tells the two apart.
    const std::string etag = part->etag.value_or("");
    auto r = db::update_chunk_fields(db_, part->task_id, part_updates(part->chunk_index, etag));
    // Done before the failure return below, so a refused part is kept although its envelope is not
    // republished. The later rewrite does not republish it either.
    edit_held(part->task_id, [&](HeldWrites& held) {
      if (!r && refused_write(r.error())) {
        held.parts[part->chunk_index] = etag;
      } else {
        // A newer write of this part was stored or failed for good, so an older kept ETag must not
        // overwrite it later.
        held.parts.erase(part->chunk_index);
      }
    });
    if (!r) {
      log::warn(kStateManagerTarget, "Failed to update chunk {} for task {}: {}", part->chunk_index, id,
                r.error());
      return;  // nothing is republished after a failed part write
    }
    log::debug(kStateManagerTarget, "Updated chunk {} status for task {}: completed with etag {}",
               part->chunk_index, id,
               part->etag ? "Some(" + support::debug_quote(*part->etag) + ")" : std::string("None"));
  } else if (const auto* initiated = e.get_if<event::MultipartUploadInitiated>()) {
    const std::string id = initiated->task_id.to_string();
    std::vector<db::FieldUpdate> updates{
        {"$.task.upload_id", json::quote(initiated->upload_id)},
        {"$.task.updated_at", json::quote(db_.now_text())},
    };
    auto r = db::update_snapshot_fields(db_, initiated->task_id, updates);
    edit_held(initiated->task_id, [&](HeldWrites& held) {
      if (!r && refused_write(r.error())) {
        held.upload_id = initiated->upload_id;
      } else {
        held.upload_id.reset();
      }
    });
    if (r) {
      log::debug(kStateManagerTarget, "Updated task {} with upload_id: {}", id, initiated->upload_id);
    } else {
      log::warn(kStateManagerTarget, "Failed to update upload_id for task {}: {}", id, r.error());
    }
  } else if (const auto* completed = e.get_if<event::TaskCompleted>()) {
    write_status(completed->task_id, TaskStatus::Completed, false, due);
  } else if (const auto* failed = e.get_if<event::TaskFailed>()) {
    // Passes the error text along so that it is written before the Failed status.
    write_status(failed->task_id, TaskStatus::Failed, false, due, failed->error);
  } else if (const auto* retry_completed = e.get_if<event::RetryTaskCompleted>()) {
    write_status(retry_completed->task_id, TaskStatus::Completed, true, due);
  } else if (const auto* retry_failed = e.get_if<event::RetryTaskFailed>()) {
    write_status(retry_failed->task_id, TaskStatus::Failed, true, due);
  }
  publish(envelope);
  if (is_completion(e.kind())) announce_or_hold(envelope);
}

namespace {

// Status writes per transaction: bounds how long other writers wait for the write lock.
constexpr std::size_t kStatusRunLimit = 2000;

// The kinds a run of status writes may hold: status changes, and the announcements that write nothing.
bool joins_status_run(EventKind kind) {
  // A kind listed here must need no write other than a status change, because a run writes only
  // those and merely republishes the rest.
  switch (kind) {
    case EventKind::TaskStatusChanged:
    case EventKind::TaskPaused:
    case EventKind::TaskResumed:
    case EventKind::TaskCancelled:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Splits the envelopes into runs. For status A, paused A, status B, progress C, the first three
// form a run with two changes in one transaction, and C is then handled alone. Order is kept
// because a run ends at the first envelope that cannot join.
void StateManager::handle_events(std::span<const UploadEventEnvelope> envelopes, bool* refresh_owed) const {
  const Refresh due{refresh_owed};
  // What the store refused before goes first, so a later event's write of the same field wins.
  (void)write_held_state();
  for (std::size_t i = 0; i < envelopes.size();) {
    std::vector<db::StatusChange> changes;
    std::size_t end = i;
    for (; end < envelopes.size() && joins_status_run(envelopes[end].event.kind()); ++end) {
      if (const auto* changed = envelopes[end].event.get_if<event::TaskStatusChanged>()) {
        // The change that would exceed the limit starts the next run: of 2001 changes, 2000 go
        // together and the last is handled alone.
        if (changes.size() == kStatusRunLimit) break;
        changes.push_back({changed->task_id, changed->new_status});
      }
    }
    // With fewer than two changes a shared transaction gains nothing. Only the envelope at `i` is
    // handled, and the scan starts again from the next one.
    if (changes.size() < 2) {
      handle_one(envelopes[i], due);
      ++i;
      continue;
    }
    const std::span<const UploadEventEnvelope> run = envelopes.subspan(i, end - i);
    // There are two levels of failure: the outer result covers the whole transaction, the inner
    // ones match `changes` by index.
    auto written = db::sync_task_statuses(db_, changes);
    if (!written) {
      log::warn(kStateManagerTarget, "Failed to write {} task statuses together: {}", changes.size(),
                written.error());
      // This is also how refused changes come to be kept, since write_status does the keeping.
      // handle_one republishes each envelope itself, so the run is not published again.
      for (const UploadEventEnvelope& e : run) handle_one(e, due);
    } else {
      for (std::size_t k = 0; k < changes.size(); ++k) {
        if (!(*written)[k]) {
          log::warn(kStateManagerTarget, "Failed to update task status for {}: {}",
                    changes[k].task_id.to_string(), (*written)[k].error());
        }
        // Newer than a kept status write of the task, or the task is gone: either way that one is done.
        edit_held(changes[k].task_id, [](HeldWrites& held) { held.status.reset(); });
      }
      // One refresh serves the whole run and comes before its envelopes are republished.
      refresh(due);
      for (const UploadEventEnvelope& e : run) publish(e);
    }
    i = end;
  }
}

void StateManager::update_task_progress(const Uuid& task_id, const UploadProgress& progress) const {
  update_progress(task_id, progress, Refresh{});
}

// Finds the previous percentage for the log, updates the cache, then patches the stored snapshot
// and asks for a refresh. The lookup must come before the exclusive lock below, because it takes
// the same mutex in shared mode.
void StateManager::update_progress(const Uuid& task_id, const UploadProgress& progress, Refresh due) const {
  const std::string id = task_id.to_string();
  double old_percentage = 0.0;
  if (auto cached = get_cached_task_snapshot(task_id)) {
    old_percentage = cached->progress.percentage;
  } else if (auto stored = db::read_snapshot_field(db_, task_id, "$.progress.percentage");
             stored && *stored) {
    const std::string& text = **stored;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must parse: "42.5" gives 42.5, while "null" or trailing characters leave the
    // old value at 0.
    if (ec == std::errc() && end == text.data() + text.size()) old_percentage = value;
  }
  // Affects the log only. The limit is strict: 10 to 15 is not logged, 10 to 15.5 is. A NaN
  // percentage compares false and is not logged.
  if (std::abs(progress.percentage - old_percentage) > 5.0) {
    log::info(kStateManagerTarget, "Significant progress change for task {}: {:.2f}% -> {:.2f}%", id,
              old_percentage, progress.percentage);
  }
  {
    // The cache is updated before the database, so readers of the cached snapshot see the new
    // progress even when the store refuses it. The lock ends before the database write.
    std::unique_lock lock(shared_->progress_mutex);
    shared_->progress_cache[task_id] = progress;
    log::debug(kStateManagerTarget, "Updated progress cache for task {}: {:.2f}% ({} bytes, {} chunks)", id,
               progress.percentage, progress.uploaded_bytes, progress.completed_chunks);
  }
  auto r = db::update_snapshot_fields(db_, task_id, progress_updates(progress, db_.now_text()));
  edit_held(task_id, [&](HeldWrites& held) {
    if (!r && refused_write(r.error())) {
      // Replaces any older kept progress; only the latest is worth writing.
      held.progress = progress;
    } else {
      held.progress.reset();
    }
  });
  if (!r) log::warn(kStateManagerTarget, "Failed to update progress for task {}: {}", id, r.error());
  refresh(due);
}

std::optional<TaskSnapshot> StateManager::get_cached_task_snapshot(const Uuid& task_id) const {
  const std::string id = task_id.to_string();
  // Held in shared mode during the database read as well, so the cached entry cannot change while
  // it is used. Callers must not already hold this mutex.
  std::shared_lock lock(shared_->progress_mutex);
  auto it = shared_->progress_cache.find(task_id);
  if (it != shared_->progress_cache.end()) {
    auto stored = load_task_snapshot(task_id);
    if (stored && *stored) {
      const UploadProgress& cached = it->second;
      log::debug(
          kStateManagerTarget,
          "Using cached progress for task {}: {:.2f}% ({} bytes, {} chunks) - avoiding database staleness",
          id, cached.percentage, cached.uploaded_bytes, cached.completed_chunks);
      // Only the progress comes from the cache; the task itself is the stored one. last_updated
      // becomes the time of this call, not the stored time.
      TaskSnapshot snapshot = std::move(**stored);
      snapshot.progress = cached;
      snapshot.last_updated = db_.clock().now();
      return snapshot;
    }
  }
  // Also reached when progress is cached but the snapshot is gone or could not be loaded.
  log::debug(kStateManagerTarget, "No cached progress found for task {}, will use database value", id);
  return std::nullopt;
}

namespace {

// The envelopes waiting for the strand, whether a hand-over is posted, and whether the envelopes handled
// so far owe a statistics refresh.
struct HandlerQueue {
  // Guards the queue and the three flags. `then` is set before the handler is handed out and is
  // read without the lock.
  std::mutex mutex;
  std::vector<UploadEventEnvelope> waiting;
  // True from the moment a hand-over is posted until one finds nothing waiting, so at most one is
  // outstanding.
  bool posted = false;
  // Carries the request across hand-overs that follow each other directly, until one of them finds
  // the queue empty.
  bool refresh_owed = false;
  bool retry_armed = false;  // a timer will post a hand-over for the kept writes
  EventHandler then;         // called with each envelope after its hand-over
};

// How long kept writes wait before they are tried again when no event comes.
constexpr std::chrono::milliseconds kHeldRetryInterval{500};

// Declared ahead because the retry timer and the hand-over start each other.
void post_hand_over(const std::shared_ptr<asio::strand<asio::any_io_executor>>& strand,
                    const std::shared_ptr<const StateManager>& manager,
                    const std::shared_ptr<HandlerQueue>& queue);

// While the store refuses writes, a hand-over (which writes them again first) comes at least every interval.
void arm_retry(const std::shared_ptr<asio::strand<asio::any_io_executor>>& strand,
               const std::shared_ptr<const StateManager>& manager,
               const std::shared_ptr<HandlerQueue>& queue) {
  {
    std::lock_guard lock(queue->mutex);
    // One timer at a time is enough, since a single hand-over tries the kept writes of all tasks.
    if (queue->retry_armed) return;
    queue->retry_armed = true;
  }
  // The wait handler holds the timer itself, which keeps it alive until it fires; destroying it
  // earlier would cancel the wait.
  auto timer = std::make_shared<asio::steady_timer>(*strand, kHeldRetryInterval);
  timer->async_wait([timer, strand, manager, queue](const std::error_code& ec) {
    {
      std::lock_guard lock(queue->mutex);
      // Cleared before anything else, so a hand-over that still finds kept writes can arm the next
      // timer.
      queue->retry_armed = false;
      if (ec || queue->posted) return;  // a hand-over already on its way writes them
      // The hand-over posted for this may have an empty batch; handle_events then only tries the
      // kept writes.
      queue->posted = true;
    }
    post_hand_over(strand, manager, queue);
  });
}

void post_hand_over(const std::shared_ptr<asio::strand<asio::any_io_executor>>& strand,
                    const std::shared_ptr<const StateManager>& manager,
                    const std::shared_ptr<HandlerQueue>& queue) {
  // Posting does not run the function inside the call, so this may be called while queue->mutex is
  // held, as several callers do. A direct call there would lock the mutex twice.
  asio::post(*strand, [strand, manager, queue] {
    std::vector<UploadEventEnvelope> batch;
    {
      std::lock_guard lock(queue->mutex);
      // Takes everything waiting in one short lock; envelopes that arrive during the writes
      // collect in the emptied queue.
      batch.swap(queue->waiting);
    }
    bool owed = false;
    manager->handle_events(batch, &owed);
    // Called without the lock, after the whole batch is written and before the statistics refresh.
    if (queue->then) {
      for (const UploadEventEnvelope& envelope : batch) queue->then(envelope);
    }
    if (manager->holds_state()) arm_retry(strand, manager, queue);
    {
      std::lock_guard lock(queue->mutex);
      queue->refresh_owed = queue->refresh_owed || owed;
      // More envelopes are waiting, so the refresh is put off and the next hand-over inherits it.
      // Three hand-overs in a row thus cost one count.
      if (!queue->waiting.empty()) {
        post_hand_over(strand, manager, queue);
        return;
      }
      owed = std::exchange(queue->refresh_owed, false);
    }
    // Envelopes that arrive meanwhile wait for the next hand-over (`posted` stays set until then).
    if (owed) manager->refresh_statistics(true);
    // Checked again because envelopes that came during the refresh saw `posted` set and posted
    // nothing. Testing and clearing under one lock keeps them from being left behind.
    std::lock_guard lock(queue->mutex);
    if (queue->waiting.empty()) {
      queue->posted = false;
    } else {
      post_hand_over(strand, manager, queue);
    }
  });
}

}  // namespace

// Copies of the returned handler share one strand, manager and queue. Posted hand-overs and timers
// hold them too, so they finish even if the handler is destroyed first.
EventHandler spawn_state_manager_handler(StateManager manager, const asio::any_io_executor& executor,
                                         EventHandler then) {
  auto strand = std::make_shared<asio::strand<asio::any_io_executor>>(asio::make_strand(executor));
  auto shared_manager = std::make_shared<const StateManager>(std::move(manager));
  auto queue = std::make_shared<HandlerQueue>();
  queue->then = std::move(then);
  return [strand, shared_manager, queue](const UploadEventEnvelope& envelope) {
    // Adding the envelope and testing `posted` under one lock means it is either seen by the
    // hand-over under way or starts a new one. It also fixes the order in which envelopes are
    // written.
    std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(envelope);
    if (queue->posted) return;
    queue->posted = true;
    post_hand_over(strand, shared_manager, queue);
  };
}

}  // namespace tessora::upload
