// The multipart path of an upload run: plan repair, upload id, parallel part uploads with retries,
// verification, abort or completion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "support/crypto.hpp"
#include "support/log.hpp"
#include "upload/transfer/completion.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::upload {

namespace {

bool is_no_such_upload(const CommandError& e) {
  return e.message().starts_with("Multipart upload not found");
}

// Parts that finished, filled by the part uploads, read by the run after all of them have ended.
struct CompletedParts {
  std::mutex mutex;
  std::vector<CompletedPart> parts;
};

// The first change of the run's file that a part (or the run) noticed. It also ends the part requests in
// flight, as the run's own stop does: nothing sent after it could be completed.
class FileWatch {
 public:
  FileWatch(std::shared_ptr<RunFile> file, FileIdentity baseline, std::stop_token run_stop)
      : file_(std::move(file)), baseline_(baseline), forward_(std::move(run_stop), Forward{&source_}) {}

  // None while the file is the one the upload was started from; the change once one was seen.
  std::optional<CommandError> check() {
    if (auto seen = seen_change()) return seen;
    auto differs = file_->changed_from(baseline_);
    if (differs) record(*differs);
    return differs;
  }
  std::optional<CommandError> seen_change() const {
    std::lock_guard lock(mutex_);
    return change_;
  }
  // Ends on the run's stop and on a change.
  std::stop_token token() const { return source_.get_token(); }
  const RunFile& file() const { return *file_; }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  void record(const CommandError& e) {
    {
      std::lock_guard lock(mutex_);
      if (!change_) change_ = e;
    }
    source_.request_stop();
  }
  std::shared_ptr<RunFile> file_;
  FileIdentity baseline_;
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  mutable std::mutex mutex_;
  std::optional<CommandError> change_;
};

// Counts the part uploads still running; the run waits for zero.
struct PartLatch {
  std::mutex mutex;
  std::condition_variable zero;
  std::size_t running = 0;
  std::vector<std::size_t> failed_positions;
};

// Aborts the multipart uploads of the task's object that this run does not continue: left by a run that was
// cut after the store had started them, before the task had kept their ids.
void abort_strays(const StorageProvider& provider, const UploadTask& task, RunContext& run) {
  const std::string id = task.id.to_string();
  auto listed = provider.list_multipart_uploads(task.remote_path, run.stop_token());
  if (!listed) {
    log::warn(kUploaderTarget, "Failed to list open multipart uploads of {} for task {}: {}",
              task.remote_path, id, listed.error());
    return;
  }
  for (const OpenUpload& open : *listed) {
    if (open.key != task.remote_path || open.upload_id == task.upload_id) continue;
    log::info(kUploaderTarget, "Aborting multipart upload {} of task {} that no run continues",
              open.upload_id, id);
    // Reported first: a checkpoint naming it must not outlive it, even if the process ends right here.
    run.upload_aborted(open.upload_id);
    if (auto aborted = provider.abort_multipart_upload(open.key, open.upload_id, run.stop_token());
        !aborted) {
      log::error(kUploaderTarget, "Failed to abort multipart upload {}: {}", open.upload_id, aborted.error());
    }
  }
}

}  // namespace

struct Uploader::PartJob {
  Uuid task_id;
  std::shared_ptr<FileWatch> watch;
  std::string key;
  ChunkInfo part;
  std::size_t position = 0;
  std::unique_ptr<StorageProvider> provider;
  std::string upload_id;
  std::shared_ptr<RunContext> run;
  std::shared_ptr<CompletedParts> completed;
  std::shared_ptr<ProgressTracker> tracker;
  std::shared_ptr<PartLatch> latch;
  std::optional<PartPermit> permit;
  support::Sleeper* sleeper = nullptr;
};

std::expected<CompletedPart, CommandError> Uploader::upload_chunk_once(const PartJob& job) {
  const std::string id = job.task_id.to_string();
  const ChunkInfo& part = job.part;
  log::debug(kUploaderTarget, "Uploading chunk {} for task {}", part.index, id);
  job.run->emit(event::ChunkUploadStarted{job.task_id, part.index, part.size});

  // The file must still be the one the upload was started from: parts of two versions make no version.
  if (auto changed = job.watch->check()) return std::unexpected(*changed);
  // One pass over the part gives the MD5 of the log line (and OSS's Content-MD5) and S3's payload hash.
  auto read = read_part(job.watch->file(), part.offset, part.size, job.provider->signs_part_sha256());
  if (!read) {
    // A short read of a file cut meanwhile is that change, not an input/output failure to retry.
    if (auto changed = job.watch->check()) return std::unexpected(*changed);
    return std::unexpected(read.error());
  }
  const auto& bytes = *read->bytes;
  log::info(kUploaderTarget, "Read chunk: offset={}, requested_size={}, actual_size={}, buffer_len={}",
            part.offset, part.size, bytes.size(), bytes.size());
  log::info(kUploaderTarget, "Uploading chunk {}: offset={}, size={}, actual_data_len={}", part.index,
            part.offset, part.size, bytes.size());
  log::info(kUploaderTarget, "Chunk {} MD5: {}", part.index, support::to_hex(read->digests.md5));

  const auto part_number = static_cast<std::uint32_t>(part.index + 1);
  auto provider = job.provider->clone_box();
  // A pause or cancel ends the request at once; the part is sent again when the task is resumed.
  auto sent = provider->upload_part(job.key, job.upload_id, part_number, read->bytes, read->digests,
                                    job.watch->token());
  if (!sent) return std::unexpected(sent.error());
  if (sent->etag.empty()) {
    return std::unexpected(
        CommandError::upload(fmt::format("Upload part {} returned empty ETag", part_number)));
  }
  job.run->emit(event::ChunkUploadCompleted{job.task_id, part.index, sent->etag});
  log::info(kUploaderTarget, "Chunk {} uploaded successfully: size={}, etag={}", part.index, bytes.size(),
            sent->etag);
  return CompletedPart{sent->etag, part_number};
}

void Uploader::upload_chunk_task(const std::shared_ptr<PartJob>& job) {
  const ChunkInfo& part = job->part;
  std::optional<CommandError> last;
  std::optional<CompletedPart> done;
  const std::stop_token stop = job->run->stop_token();
  std::uint32_t attempts = 0;
  for (std::uint32_t attempt = 0; attempt <= kPartRetries; ++attempt) {
    if (stop.stop_requested()) return;
    // The file changed: the run fails with that change, no part of it is worth sending.
    if (job->watch->seen_change()) return;
    auto outcome = upload_chunk_once(*job);
    attempts = attempt;
    if (outcome) {
      done = std::move(*outcome);
      break;
    }
    // Paused, cancelled or deleted: the part was cut, not failed. It ends without a further event and
    // gives its permits back at once; the run does not use what it left.
    if (stop.stop_requested()) return;
    last = std::move(outcome.error());
    if (job->watch->seen_change()) break;
    // The store no longer knows the upload: further attempts cannot succeed.
    if (is_no_such_upload(*last)) break;
    if (attempt < kPartRetries) {
      log::warn(kUploaderTarget, "Chunk {} upload attempt {} failed, retrying...", part.index, attempt + 1);
      if (!job->sleeper->sleep_for(std::chrono::milliseconds(1000LL << attempt), job->watch->token())) return;
    }
  }
  const std::string id = job->task_id.to_string();
  if (done) {
    if (auto counted = job->tracker->apply_chunk_progress(part.size); counted) {
      std::lock_guard lock(job->completed->mutex);
      job->completed->parts.push_back(*done);
      log::info(kUploaderTarget, "Chunk {} completed successfully for task {}: size={} bytes", part.index, id,
                part.size);
    } else {
      log::error(kUploaderTarget, "Failed to update progress for chunk {} in task {}: {}", part.index, id,
                 counted.error());
      job->run->emit(event::ChunkUploadFailed{job->task_id, part.index,
                                              "Progress update failed: " + counted.error().display(), 0});
    }
  } else {
    log::error(kUploaderTarget, "Failed to upload chunk {} after retries: {}", job->position, *last);
    job->run->emit(event::ChunkUploadFailed{job->task_id, job->position, last->display(),
                                            job->watch->seen_change() ? attempts : kPartRetries});
  }
}

std::expected<UploadTask, CommandError> Uploader::multipart_upload(UploadTask& task,
                                                                   std::unique_ptr<StorageProvider> provider,
                                                                   const std::shared_ptr<RunContext>& run) {
  const std::string id = task.id.to_string();
  log::info(kUploaderTarget, "Using multipart upload for task {}", id);

  auto count_done = [&task](std::uint64_t& count, std::uint64_t& bytes) {
    count = 0;
    bytes = 0;
    for (const auto& c : task.chunks) {
      if (c.status == ChunkStatus::Completed) {
        ++count;
        bytes += c.size;
      }
    }
  };
  auto reset_all = [&task] {
    for (auto& c : task.chunks) {
      c.status = ChunkStatus::Pending;
      c.etag.reset();
    }
  };

  std::uint64_t completed_count = 0;
  std::uint64_t uploaded_bytes = 0;
  count_done(completed_count, uploaded_bytes);
  if (completed_count != 0) {
    const auto missing = static_cast<std::uint64_t>(
        std::count_if(task.chunks.begin(), task.chunks.end(),
                      [](const ChunkInfo& c) { return c.status == ChunkStatus::Completed && !c.etag; }));
    if (missing != 0) {
      log::warn(kUploaderTarget,
                "Found {} completed chunks without ETag for task {}, will reset their status", missing, id);
      for (auto& c : task.chunks) {
        if (c.status == ChunkStatus::Completed && !c.etag) {
          c.status = ChunkStatus::Pending;
          log::warn(kUploaderTarget, "Reset chunk {} status to Pending due to missing ETag", c.index);
        }
      }
      count_done(completed_count, uploaded_bytes);
      log::info(kUploaderTarget, "After validation: {} valid completed chunks, {} bytes for task {}",
                completed_count, uploaded_bytes, id);
    }
    if (task.file_size != 0) {
      const double percentage =
          static_cast<double>(uploaded_bytes) / static_cast<double>(task.file_size) * 100.0;
      if (percentage > 100.0) {
        log::warn(kUploaderTarget,
                  "Invalid resume progress for task {}: {:.2f}% ({}/{} bytes), resetting to 0", id,
                  percentage, uploaded_bytes, task.file_size);
        reset_all();
        count_done(completed_count, uploaded_bytes);
      }
    }
    // Parts stored under an upload that is gone can never be listed for a new one.
    if (!task.upload_id && completed_count != 0) {
      log::warn(kUploaderTarget, "Task {} has completed chunks but no upload id, uploading them again", id);
      reset_all();
      count_done(completed_count, uploaded_bytes);
    }
  }

  auto tracker = std::make_shared<ProgressTracker>(
      task.id, task.file_size, task.chunks.size(), [run](UploadEvent e) { run->emit(std::move(e)); }, clock_,
      uploaded_bytes, completed_count);
  if (completed_count != 0) {
    log::info(kUploaderTarget, "Resuming upload for task {}: {}/{} chunks completed, {}/{} bytes uploaded",
              id, completed_count, task.chunks.size(), uploaded_bytes, task.file_size);
  }

  // Every part is read from this one opened file; the upload is made of one version of it or fails.
  auto opened = RunFile::open(task.file_path);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<RunFile> file = std::move(*opened);
  // Aborts the task's upload, which must not be completed from a changed file, and answers the change.
  auto fail_changed = [&](const CommandError& change) -> std::expected<UploadTask, CommandError> {
    if (task.upload_id) {
      log::warn(kUploaderTarget, "Multipart upload failed, aborting upload {}: {}", *task.upload_id, change);
      if (auto aborted = provider->abort_multipart_upload(task.remote_path, *task.upload_id); !aborted) {
        log::error(kUploaderTarget, "Failed to abort multipart upload {}: {}", *task.upload_id,
                   aborted.error());
      }
      run->upload_aborted(*task.upload_id);
      task.upload_id.reset();
    }
    return std::unexpected(change);
  };
  FileIdentity baseline = file->opened();
  if (task.upload_id && task.file_identity) {
    // Continued: the file must be the one its parts so far were read from.
    if (auto changed = file->changed_from(*task.file_identity)) return fail_changed(*changed);
    baseline = *task.file_identity;
  } else if (baseline.size != task.file_size) {
    return fail_changed(
        CommandError::file(fmt::format("File changed during the upload: {} (size {} -> {} bytes)",
                                       task.file_path, task.file_size, baseline.size)));
  }
  if (!run->first_run()) abort_strays(*provider, task, *run);

  if (task.upload_id) {
    log::info(kUploaderTarget, "Resuming multipart upload {} for task {}", *task.upload_id, id);
    if (!task.file_identity) run->file_identity(baseline);
  } else {
    auto started =
        provider->initiate_multipart_upload(task.remote_path, std::nullopt, nullptr, run->stop_token());
    if (!started) return std::unexpected(started.error());
    log::info(kUploaderTarget, "Initiated new multipart upload {} for task {}", *started, id);
    run->file_identity(baseline);
    run->emit(event::MultipartUploadInitiated{task.id, *started});
    task.upload_id = *started;
  }
  task.file_identity = baseline;
  const std::string upload_id = *task.upload_id;
  auto watch = std::make_shared<FileWatch>(file, baseline, run->stop_token());

  auto completed = std::make_shared<CompletedParts>();
  for (const auto& c : task.chunks) {
    if (c.status == ChunkStatus::Completed && c.etag) {
      std::lock_guard lock(completed->mutex);
      completed->parts.push_back(CompletedPart{*c.etag, static_cast<std::uint32_t>(c.index + 1)});
      log::info(kUploaderTarget, "Resuming: chunk {} already completed with etag {}", c.index, *c.etag);
    }
  }

  auto latch = std::make_shared<PartLatch>();
  std::size_t spawned = 0;
  bool stopped = false;
  for (std::size_t position = 0; position < task.chunks.size(); ++position) {
    const ChunkInfo& c = task.chunks[position];
    if (c.status == ChunkStatus::Completed) continue;
    if (watch->seen_change()) break;
    auto permit = run->acquire_part();
    if (!permit) {
      stopped = true;
      break;
    }
    auto job = std::make_shared<PartJob>();
    job->task_id = task.id;
    job->watch = watch;
    job->key = task.remote_path;
    job->part = c;
    job->position = position;
    job->provider = provider->clone_box();
    job->upload_id = upload_id;
    job->run = run;
    job->completed = completed;
    job->tracker = tracker;
    job->latch = latch;
    job->permit = std::move(permit);
    job->sleeper = &sleeper_;
    {
      std::lock_guard lock(latch->mutex);
      ++latch->running;
    }
    const std::size_t spawn_position = spawned++;
    asio::post(run->executor(), [job, spawn_position] {
      bool failed = false;
      try {
        upload_chunk_task(job);
      } catch (const std::exception& e) {
        failed = true;
        log::warn(kUploaderTarget, "Chunk upload task {} failed: {}", spawn_position, e.what());
      }
      // Global permit first, then the run's own, before the run can see this part as ended.
      { Permit global = std::move(job->permit->global_part); }
      auto latch_ref = job->latch;
      job->permit.reset();
      std::lock_guard lock(latch_ref->mutex);
      if (failed) latch_ref->failed_positions.push_back(spawn_position);
      if (--latch_ref->running == 0) latch_ref->zero.notify_all();
    });
  }
  {
    std::unique_lock lock(latch->mutex);
    latch->zero.wait(lock, [&] { return latch->running == 0; });
  }
  // Paused, cancelled or deleted meanwhile: this run must neither complete nor abort the upload. A paused
  // task continues it later; for a cancelled one the scheduler has it aborted once no run is left.
  if (stopped || run->stop_token().stop_requested()) {
    return std::unexpected(CommandError::upload("Upload stopped"));
  }

  // Before the completion: the file read from the first part to the last must still be that one.
  if (auto changed = watch->check()) return fail_changed(*changed);

  std::optional<CommandError> failure;
  std::vector<CompletedPart> parts;
  {
    std::lock_guard lock(completed->mutex);
    std::stable_sort(
        completed->parts.begin(), completed->parts.end(),
        [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
    std::uint64_t total = 0;
    for (const auto& c : task.chunks) total += c.size;
    if (!latch->failed_positions.empty()) {
      failure =
          CommandError::upload(fmt::format("Failed to upload {} chunks: [{}]", latch->failed_positions.size(),
                                           fmt::join(latch->failed_positions, ", ")));
    } else if (completed->parts.size() != task.chunks.size()) {
      failure = CommandError::upload(fmt::format("Incomplete upload: expected {} chunks, got {}",
                                                 task.chunks.size(), completed->parts.size()));
    } else {
      log::info(kUploaderTarget,
                "Upload verification: expected_file_size={}, total_chunk_size={}, chunks_count={}",
                task.file_size, total, completed->parts.size());
      if (total != task.file_size) {
        failure = CommandError::upload(
            fmt::format("File size mismatch: expected {}, got {} from chunks", task.file_size, total));
      } else {
        for (std::size_t i = 0; i < completed->parts.size(); ++i) {
          if (completed->parts[i].etag.empty()) {
            failure = CommandError::upload(fmt::format("Chunk {} has empty ETag", i));
            break;
          }
        }
      }
      if (!failure) {
        log::info(kUploaderTarget, "All {} chunks uploaded successfully, total size: {} bytes",
                  completed->parts.size(), total);
        parts = completed->parts;
      }
    }
  }
  if (failure) {
    log::warn(kUploaderTarget, "Multipart upload failed, aborting upload {}: {}", upload_id, *failure);
    if (auto aborted = provider->abort_multipart_upload(task.remote_path, upload_id); !aborted) {
      log::error(kUploaderTarget, "Failed to abort multipart upload {}: {}", upload_id, aborted.error());
    }
    // Aborted (or dead already): the upload id and its parts must not be reused.
    run->upload_aborted(upload_id);
    task.upload_id.reset();
    return std::unexpected(*failure);
  }

  const auto start = clock_.steady_now();
  log::info(kUploaderTarget, "Completing multipart upload with {} parts for file: {}", parts.size(),
            task.remote_path);
  // Every part the completion names is stored first: a run cut once the store has made the object must
  // find them all, or it would send a part to an upload that is gone.
  std::vector<StoredPart> stored;
  stored.reserve(parts.size());
  for (const CompletedPart& part : parts)
    stored.push_back({static_cast<std::uint64_t>(part.part_number) - 1, part.etag});
  run->completing(stored);
  // Not cut by a stop: the store would be left with the object made or not, unknown to the run. A cancel
  // from here on has the object deleted afterwards; a pause lets the task complete.
  run->storing_object();
  auto assembled =
      complete_settled(*provider, task.remote_path, upload_id, std::move(parts), task.file_size, sleeper_);
  if (!assembled) {
    if (is_no_such_upload(assembled.error())) {
      run->upload_aborted(upload_id);
      task.upload_id.reset();
    }
    return std::unexpected(assembled.error());
  }
  const auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - start).count());
  log::info(kUploaderTarget, "Multipart upload completed successfully: url={}, duration={}ms", *assembled,
            duration);
  task.set_status(TaskStatus::Completed);
  run->emit(event::TaskCompleted{task.id, remote_url(*provider, task.remote_path), duration});
  log::info(kUploaderTarget, "Multipart upload completed for task {}", id);
  return task;
}

}  // namespace tessora::upload
