// ProgressTracker: the byte and part counters of one upload run and its throttled ProgressUpdated events
// (speed, remaining time, percentage; at most one event per 200 ms per tracker).
//
// Owns only its counters and the time of its last emission; it never persists anything and never lowers a
// count. It knows nothing of files, providers or the scheduler: events leave through the emitter it is given.
// Log target "sync_lib::upload::uploader".
//
// Thread safety: shared by the run and its part uploads; every member may be called from any thread at once.
// Lock order: the emission lock first, then the counters; the emitter is called with the emission lock held
// so a burst of finished parts yields one event at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>

#include "support/clock.hpp"
#include "upload/task/error.hpp"
#include "upload/task/events.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

inline constexpr std::string_view kUploaderTarget = "sync_lib::upload::uploader";
inline constexpr std::chrono::milliseconds kProgressInterval{200};

class ProgressTracker {
 public:
  using Emitter = std::function<void(UploadEvent)>;

  // Counters (uploaded_bytes, completed_chunks) start as given and are stored unchecked, also when they
  // exceed the totals. The start time and the first throttle reference are two readings of `clock`, which
  // must outlive the tracker. REQUIRES: emit is callable.
  ProgressTracker(Uuid task_id, std::uint64_t total_bytes, std::uint64_t total_chunks, Emitter emit,
                  support::Clock& clock, std::uint64_t uploaded_bytes = 0,
                  std::uint64_t completed_chunks = 0);
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Counts one finished part of `bytes` bytes. Refused (counters unchanged, nothing logged) with Upload
  // "Chunk size update would exceed total file size: u + b > t" or "Completed chunks would exceed total
  // chunks: c >= t". Then emits ProgressUpdated when at least 200 ms passed since the last emission (or the
  // creation), with the counters as read at the emission. A throttled update is counted, never announced
  // later.
  [[nodiscard]] std::expected<void, CommandError> apply_chunk_progress(std::uint64_t bytes);

  // (uploaded_bytes, completed_chunks) right now.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> counters() const;

  // The record an emission at `now` would carry for the given counters (percentage and parts clamped).
  [[nodiscard]] UploadProgress progress_at(std::chrono::steady_clock::time_point now, std::uint64_t uploaded,
                                           std::uint64_t completed) const;

 private:
  const Uuid task_id_;
  const std::uint64_t total_bytes_;
  const std::uint64_t total_chunks_;
  const Emitter emit_;
  support::Clock& clock_;
  const std::chrono::steady_clock::time_point start_time_;

  mutable std::mutex counters_mutex_;
  std::uint64_t uploaded_bytes_;
  std::uint64_t completed_chunks_;

  std::mutex emit_mutex_;
  std::chrono::steady_clock::time_point last_emit_;
};

}  // namespace tessora::upload
