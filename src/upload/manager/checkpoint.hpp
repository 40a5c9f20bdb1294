// CheckpointManager: the store of multipart checkpoints, one `CheckpointInfo` per task as compact JSON in
// table `kv` under "checkpoint:" + task id, and the check of a checkpoint against its local file.
//
// Owns the "checkpoint:" rows and nothing else: it never decides whether a checkpoint is used (its callers
// do) and keeps no cache. Writes of one task (save, remove) are serialised by a per-task lock, and save_if
// lets a caller check its own state under that lock, so a late save can never bring back a checkpoint that
// a removal has already deleted. Log target "sync_lib::upload::checkpoint".
//
// Thread safety: every member may be called from any thread at once. Members block on SQLite and, for
// validate, on reading the whole file: call them from the blocking pool or a worker thread, never the GTK
// thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "upload/store/database/core.hpp"
#include "upload/task/error.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {

inline constexpr std::string_view kCheckpointTarget = "sync_lib::upload::checkpoint";

// "checkpoint:" + the hyphenated lower-case id.
[[nodiscard]] std::string checkpoint_key(const Uuid& task_id);

class CheckpointManager {
 public:
  explicit CheckpointManager(database::TaskDbPool pool);
  CheckpointManager(const CheckpointManager&) = delete;
  CheckpointManager& operator=(const CheckpointManager&) = delete;

  // Logs INFO "Checkpoint manager initialized with database storage". Touches nothing.
  void initialize() const;

  // Writes the checkpoint (a new row, or a new value and updated_at keeping created_at), then DEBUG
  // "Saved checkpoint for task: <id>". Errors: Serialization for the JSON, Database "Failed to set key ...".
  [[nodiscard]] std::expected<void, CommandError> save(const CheckpointInfo& checkpoint) const;

  // Under the task's write lock, asks `build` for the checkpoint to write and writes it when one is given.
  // Yields whether it wrote. `build` runs with no other lock of this manager held and must not call back.
  [[nodiscard]] std::expected<bool, CommandError> save_if(
      const Uuid& task_id, const std::function<std::optional<CheckpointInfo>()>& build) const;

  // The stored checkpoint, or none when there is no row or its text does not read (then WARN
  // "Failed to deserialize checkpoint for task <id>: <reader error>"; the row stays). Database errors are
  // returned unchanged.
  [[nodiscard]] std::expected<std::optional<CheckpointInfo>, CommandError> load(const Uuid& task_id) const;

  // Deletes the row (present or not), then INFO "Removed checkpoint for task: <id>". Database errors are
  // returned unchanged.
  [[nodiscard]] std::expected<void, CommandError> remove(const Uuid& task_id) const;

  // True when the local file still exists with `file_size` bytes and, when `file_md5` is set, its lower-case
  // MD5 equals it exactly. Logs DEBUG "Checkpoint validation passed for task: <id>" or WARN "Checkpoint
  // validation failed for task: <id>". Any I/O problem counts as not valid; never an error.
  [[nodiscard]] bool validate(const CheckpointInfo& checkpoint) const;

  [[nodiscard]] const database::TaskDbPool& pool() const { return pool_; }

 private:
  class TaskLock;
  [[nodiscard]] std::expected<void, CommandError> write(const CheckpointInfo& checkpoint) const;

  database::TaskDbPool pool_;
  mutable std::mutex locks_mutex_;
  mutable std::unordered_map<Uuid, std::shared_ptr<std::mutex>> locks_;
};

// The checkpoint percentage: uploaded_bytes / file_size x 100, 0 when file_size is 0.
[[nodiscard]] double checkpoint_percentage(const CheckpointInfo& checkpoint);

// The shortest decimal text that reads back as `value`, never with an exponent: 50, 12.5, 0.0001.
[[nodiscard]] std::string format_shortest(double value);

}  // namespace tessora::upload
