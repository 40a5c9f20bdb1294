/*
 * Counts the finished parts of an upload and reports progress at a limited rate. A finished part
 * goes through apply_chunk_progress, which checks and updates both counters under one lock, then
 * takes the emission lock to decide whether an event is due. If so, it reads the counters again,
 * has progress_at build the record and passes it to the emitter. The counters lock is never held
 * while the emission lock is being taken.
 */
#include "upload/transfer/progress_tracker.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace tessora::upload {

// Elapsed time runs from construction, not from the first finished part.
ProgressTracker::ProgressTracker(Uuid task_id, std::uint64_t total_bytes, std::uint64_t total_chunks,
                                 Emitter emit, support::Clock& clock, std::uint64_t uploaded_bytes,
                                 std::uint64_t completed_chunks)
    : task_id_(task_id),
      total_bytes_(total_bytes),
      total_chunks_(total_chunks),
      emit_(std::move(emit)),
      clock_(clock),
      start_time_(clock.steady_now()),
      uploaded_bytes_(uploaded_bytes),
      completed_chunks_(completed_chunks),
      last_emit_(clock.steady_now()) {}

// Both values are read under one lock, so the pair never mixes two updates.
std::pair<std::uint64_t, std::uint64_t> ProgressTracker::counters() const {
  std::lock_guard lock(counters_mutex_);
  return {uploaded_bytes_, completed_chunks_};
}

UploadProgress ProgressTracker::progress_at(std::chrono::steady_clock::time_point now, std::uint64_t uploaded,
                                            std::uint64_t completed) const {
  const auto elapsed = now > start_time_ ? now - start_time_ : std::chrono::steady_clock::duration::zero();
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  UploadProgress p;
  p.uploaded_bytes = uploaded;
  p.total_bytes = total_bytes_;
  // Whole seconds only: 3,000,000 bytes after 2.9 s give 3,000,000 / 2 = 1,500,000. Within the
  // first second the speed is 0, which also avoids dividing by zero.
  p.speed = seconds == 0 ? 0 : uploaded / seconds;
  // With 10,000,000 bytes in total, the 7,000,000 left at that speed give 4, rounded down. At
  // speed 0 or with nothing left, eta keeps its default.
  if (p.speed != 0 && uploaded < total_bytes_) p.eta = (total_bytes_ - uploaded) / p.speed;
  const double percentage =
      total_bytes_ == 0 ? 0.0 : static_cast<double>(uploaded) / static_cast<double>(total_bytes_) * 100.0;
  p.percentage = percentage > 100.0 ? 100.0 : percentage;
  p.completed_chunks = completed > total_chunks_ ? total_chunks_ : completed;
  p.total_chunks = total_chunks_;
  return p;
}

std::expected<void, CommandError> ProgressTracker::apply_chunk_progress(std::uint64_t bytes) {
  std::uint64_t before_bytes = 0;
  std::uint64_t before_chunks = 0;
  std::uint64_t after_bytes = 0;
  std::uint64_t after_chunks = 0;
  {
    std::lock_guard lock(counters_mutex_);
    before_bytes = uploaded_bytes_;
    before_chunks = completed_chunks_;
    // Written so that a huge `bytes` cannot wrap around the sum.
    if (bytes > total_bytes_ || before_bytes > total_bytes_ - bytes) {
      // With 80 of 100 bytes counted, 20 more pass (80 > 80 is false) and 30 are refused (80 >
      // 70). Testing `bytes` first keeps the subtraction from underflowing.
      return std::unexpected(
          CommandError::upload(fmt::format("Chunk size update would exceed total file size: {} + {} > {}",
                                           before_bytes, bytes, total_bytes_)));
    }
    if (before_chunks >= total_chunks_) {
      return std::unexpected(CommandError::upload(
          fmt::format("Completed chunks would exceed total chunks: {} >= {}", before_chunks, total_chunks_)));
    }
    // Written only after both checks, so a refusal changes neither counter.
    uploaded_bytes_ = before_bytes + bytes;
    completed_chunks_ = before_chunks + 1;
  }
  std::tie(after_bytes, after_chunks) = counters();
  log::debug(kUploaderTarget, "Progress updated atomically for task {}: bytes {} -> {}, chunks {} -> {}",
             task_id_.to_string(), before_bytes, after_bytes, before_chunks, after_chunks);

  const auto now = clock_.steady_now();
  std::lock_guard emit_lock(emit_mutex_);
  // `now` was read before waiting for the lock, so another thread may have stored a later
  // last_emit_; that counts as zero time passed.
  const auto since = now > last_emit_ ? now - last_emit_ : std::chrono::steady_clock::duration::zero();
  if (since < kProgressInterval) return {};

  // Read again to include parts counted while this thread waited.
  const auto [uploaded, completed] = counters();
  const UploadProgress progress = progress_at(now, uploaded, completed);
  if (total_bytes_ != 0) {
    const double raw = static_cast<double>(uploaded) / static_cast<double>(total_bytes_) * 100.0;
    if (raw > 100.0) {
      log::warn(kUploaderTarget, "Progress percentage exceeds 100% for task {}: {:.2f}% ({}/{} bytes)",
                task_id_.to_string(), raw, uploaded, total_bytes_);
    }
  }
  if (completed > total_chunks_) {
    log::warn(kUploaderTarget, "Completed chunks exceed total for task {}: {}/{}", task_id_.to_string(),
              completed, total_chunks_);
  }
  // The emitter must not call apply_chunk_progress on this tracker: emit_mutex_ is held and not
  // recursive. Calling counters() is possible.
  emit_(event::ProgressUpdated{task_id_, progress});
  last_emit_ = now;
  return {};
}

}  // namespace tessora::upload
