// The seam between the task scheduler and the transfer of one task's file to object storage.
//
// The scheduler's runner calls TaskTransfer::upload_task once per dispatch, on a thread of the blocking pool,
// with its own copy of the task and the RunContext of that run. The transfer (the Uploader) moves the bytes
// and reports every step as an event through the context; the scheduler owns everything else: task state,
// permits, checkpoints, and the completion or failure event of the run.
//
// What the scheduler does with the transfer's events (the part-completion hooks):
// - ChunkUploadCompleted {task, index, etag}: marks the part Completed with that ETag in the scheduler's
// copy,
//   emits ProgressUpdated and, while the task is Uploading, saves a checkpoint. Emit it once the part is
//   stored at the object store.
// - MultipartUploadInitiated {task, upload id}: records the upload id in the scheduler's copy and saves a
//   checkpoint that carries it. Emit it right after a new multipart upload was started.
// - every other kind is only forwarded (interface, store, log).
// When a task is cancelled or deleted, the scheduler hands its open multipart upload (the run's upload id)
// to TaskTransfer::abort_upload once the task's last run has returned, and an object its run was storing
// then to TaskTransfer::discard_object; a paused task keeps its upload.
// The transfer never writes the task store or the checkpoint store itself.
//
// Thread safety: a RunContext may be used from any thread, also by part work that outlives upload_task (it
// is shared). A TaskTransfer is shared by all runs and must be safe for concurrent calls.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "upload/manager/config.hpp"
#include "upload/scheduler/semaphore.hpp"
#include "upload/task/error.hpp"
#include "upload/task/events.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

// The two permits one part upload holds: one of the run's own part permits (UploadConfig.max_chunks_per_task)
// and one of the scheduler-wide ones (UploadConfig.max_global_concurrent_chunks). Both go back when it is
// destroyed, however the part ends.
struct PartPermit {
  Permit task_part;
  Permit global_part;
};

// A part the store holds under a run's multipart upload: its index in the task's part list and its ETag.
struct StoredPart {
  std::uint64_t index = 0;
  std::string etag;
};

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
  virtual ~RunContext() = default;

  // The task this run is for.
  [[nodiscard]] virtual const Uuid& task_id() const = 0;

  // Requested when the run is no longer wanted: the task was paused, cancelled or deleted, or the scheduler
  // stops. The transfer must then stop at its next wait (permit, network, disk) and return; whatever it
  // returns is ignored and no completion or failure event follows. Requests in flight end at once (the part
  // requests and the single PUT); only the multipart completion is let finish, so that the store is never
  // left in an unknown state. A part that finished before the stop still emits its events.
  [[nodiscard]] virtual std::stop_token stop_token() const = 0;

  // The validated configuration the transfer reads (part size, parts per task). Fixed for the run.
  [[nodiscard]] virtual const UploadConfig& config() const = 0;

  // Emits `event` on the scheduler's bus, serialised with every other emission of the scheduler. Task-level
  // kinds (TaskCompleted and the other status kinds) from a run that is no longer the task's current run are
  // dropped, so a stopped run can never announce a completion after the pause or cancel that stopped it; part
  // and progress kinds always go out.
  virtual void emit(UploadEvent event) = 0;

  // Waits for a run part permit, then for a scheduler-wide part permit (in that order, never the reverse).
  // None when stop_token() is requested first; then nothing is held.
  [[nodiscard]] virtual std::optional<PartPermit> acquire_part() = 0;

  // Called right before the request that makes the object (the single PUT or the multipart completion).
  // When the task is cancelled or deleted from then on, the scheduler has the object deleted once the run has
  // returned, whatever it answered: a cut request may still have stored the object. A paused task whose
  // completion succeeds is completed.
  virtual void storing_object() {}

  // Called right before the multipart completion with every part it names. Returns once those parts are in
  // the task's checkpoint under the run's upload id (while that is the task's upload), so that a run cut
  // after the store made the object finds every part listed and settles the completion by asking the
  // store, instead of sending a part to an upload that is gone. A checkpoint that cannot be written is
  // logged, and the completion goes on. May block on the task store.
  virtual void completing(const std::vector<StoredPart>& parts) { (void)parts; }

  // Where part uploads run (the blocking pool). Work posted here must not outlive the process's pools.
  [[nodiscard]] virtual asio::any_io_executor executor() const = 0;

  // Reports that the multipart upload `upload_id` of this task is gone at the store (aborted by the transfer,
  // or answered NoSuchUpload), or is about to be aborted as one no run continues. The scheduler forgets it:
  // when it is still the task's upload id, the id is cleared, every part goes back to Pending without ETag
  // and the checkpoint is removed; otherwise a stored checkpoint naming it is removed. So no later run
  // lists parts of a dead upload. Call it before returning the error of the run, and before aborting an
  // upload no run continues. May block on the task store.
  virtual void upload_aborted(const std::string& upload_id) = 0;

  // Records `identity` as the file the task's current multipart upload is made from (the checkpoints keep
  // it, so a later run can tell that the file changed). Call it before MultipartUploadInitiated, or when the
  // run continues an upload whose file identity the task does not know.
  virtual void file_identity(const FileIdentity& identity) { (void)identity; }

  // True for the first run of a task created in this process: no earlier run can have left a multipart
  // upload of its object at the store. Any other run (a resume, a retry, a task from before the last start)
  // looks for such uploads and aborts those it does not continue.
  [[nodiscard]] virtual bool first_run() const { return false; }
};

class TaskTransfer {
 public:
  TaskTransfer() = default;
  TaskTransfer(const TaskTransfer&) = delete;
  TaskTransfer& operator=(const TaskTransfer&) = delete;
  virtual ~TaskTransfer() = default;

  // Performs one upload run of `task` (the runner's own copy, status Uploading; its parts say which are
  // done, with ETags, and `upload_id` which multipart upload to continue). Returns the task as the run
  // finished it (status Completed) or the error of the run. Emits its own events through `run`, among them
  // TaskCompleted when the object is stored; the scheduler then emits the run's own completion event.
  // Called on a blocking-pool thread; may block. `run` stays valid for as long as the transfer keeps it.
  [[nodiscard]] virtual std::expected<UploadTask, CommandError> upload_task(
      UploadTask task, std::shared_ptr<RunContext> run) = 0;

  // Aborts the multipart upload `upload_id` of object `key` for task `task_id`, which nothing will continue
  // (the task was cancelled or deleted), so its stored parts go. Best effort: the outcome is logged, never
  // returned. Called on a blocking-pool thread once no run of the task is left; may block.
  virtual void abort_upload(const Uuid& task_id, const std::string& key, const std::string& upload_id) = 0;

  // Deletes object `key` of task `task_id`, stored (or maybe stored) by a run after the task was cancelled or
  // deleted. Best effort, logged, never returned; called like abort_upload.
  virtual void discard_object(const Uuid& task_id, const std::string& key) = 0;

  // True while the sign-in the transfer would use is one the service refused (a run ended with an error
  // for which is_sign_in_rejected holds): the scheduler then starts no run. Turns false by itself once the
  // stored sign-in changes. Called by the dispatcher on every round; cheap while nothing was refused.
  [[nodiscard]] virtual bool sign_in_refused() { return false; }
};

}  // namespace tessora::upload
