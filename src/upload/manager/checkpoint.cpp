/*
 * Keeps each task's upload checkpoint as JSON text in the task database, under one key per task.
 * save, save_if and remove hold a TaskLock around their database call, so changes to one task made
 * through the same manager run one after another while other tasks go on; load and validate take
 * no lock. write takes none either and relies on its caller to hold it.
 */
#include "upload/manager/checkpoint.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace tessora::upload {

// Saving, loading and removing all build the key here; with another prefix, entries already stored
// would no longer be found.
std::string checkpoint_key(const Uuid& task_id) {
  return "checkpoint:" + task_id.to_string();
}

// Holds one task's write lock; drops the table entry when nobody else uses it.
class CheckpointManager::TaskLock {
 public:
  TaskLock(const CheckpointManager& owner, const Uuid& id) : owner_(owner), id_(id) {
    {
      // The table is held just long enough to find or create the mutex. Waiting for the task's
      // mutex comes after its release, so a busy task does not hold up the others.
      std::lock_guard table(owner_.locks_mutex_);
      auto& slot = owner_.locks_[id_];
      if (!slot) slot = std::make_shared<std::mutex>();
      mutex_ = slot;
    }
    mutex_->lock();
  }
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  ~TaskLock() {
    mutex_->unlock();
    std::lock_guard table(owner_.locks_mutex_);
    auto it = owner_.locks_.find(id_);
    // With the own reference gone, a count of 1 means only the table still holds the mutex. A
    // waiting thread took its reference under locks_mutex_ and keeps the count higher, so its
    // mutex stays in the table.
    mutex_.reset();
    if (it != owner_.locks_.end() && it->second.use_count() == 1) owner_.locks_.erase(it);
  }

 private:
  const CheckpointManager& owner_;
  Uuid id_;
  std::shared_ptr<std::mutex> mutex_;
};

CheckpointManager::CheckpointManager(database::TaskDbPool pool) : pool_(std::move(pool)) {}

void CheckpointManager::initialize() const {
  log::info(kCheckpointTarget, "Checkpoint manager initialized with database storage");
}

std::expected<void, CommandError> CheckpointManager::write(const CheckpointInfo& checkpoint) const {
  auto text = checkpoint.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto stored = database::kv_set(pool_, checkpoint_key(checkpoint.task_id), *text); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  log::debug(kCheckpointTarget, "Saved checkpoint for task: {}", checkpoint.task_id.to_string());
  return {};
}

std::expected<void, CommandError> CheckpointManager::save(const CheckpointInfo& checkpoint) const {
  TaskLock lock(*this, checkpoint.task_id);
  return write(checkpoint);
}

std::expected<bool, CommandError> CheckpointManager::save_if(
    const Uuid& task_id, const std::function<std::optional<CheckpointInfo>()>& build) const {
  TaskLock lock(*this, task_id);
  // `build` runs under the lock, so no save or remove of this task can come between its decision
  // and the write. It must not call those for the same task, as the mutex is not recursive. Its
  // checkpoint must carry `task_id`, because write takes the key from the checkpoint.
  std::optional<CheckpointInfo> checkpoint = build();
  if (!checkpoint) return false;
  if (auto written = write(*checkpoint); !written) return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<std::optional<CheckpointInfo>, CommandError> CheckpointManager::load(
    const Uuid& task_id) const {
  auto text = database::kv_get(pool_, checkpoint_key(task_id));
  if (!text) return std::unexpected(std::move(text.error()));
  // A missing entry and, below, one that does not parse both come back empty; only a failed
  // database read is an error.
  if (!*text) return std::optional<CheckpointInfo>();
  auto checkpoint = CheckpointInfo::parse(**text);
  if (!checkpoint) {
    log::warn(kCheckpointTarget, "Failed to deserialize checkpoint for task {}: {}", task_id.to_string(),
              checkpoint.error().text());
    return std::optional<CheckpointInfo>();
  }
  return std::optional<CheckpointInfo>(std::move(*checkpoint));
}

std::expected<void, CommandError> CheckpointManager::remove(const Uuid& task_id) const {
  TaskLock lock(*this, task_id);
  if (auto deleted = database::kv_delete(pool_, checkpoint_key(task_id)); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  log::info(kCheckpointTarget, "Removed checkpoint for task: {}", task_id.to_string());
  return {};
}

namespace {

bool file_matches(const CheckpointInfo& checkpoint) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A NUL byte would end the name early and check another file.
  if (support::holds_nul(checkpoint.file_path)) return false;
  const fs::path path(checkpoint.file_path);
  if (!fs::exists(path, ec) || ec) return false;
  const std::uintmax_t size = fs::file_size(path, ec);  // fails for a directory
  if (ec || size != checkpoint.file_size) return false;
  // Without a recorded MD5, existence and size decide. The digest comes last because it reads the
  // file's content, and failing to compute it counts as no match.
  if (!checkpoint.file_md5) return true;
  auto digest = support::md5_file_hex(path, 8192);
  return digest && *digest == *checkpoint.file_md5;
}

}  // namespace

bool CheckpointManager::validate(const CheckpointInfo& checkpoint) const {
  const std::string id = checkpoint.task_id.to_string();
  if (file_matches(checkpoint)) {
    log::debug(kCheckpointTarget, "Checkpoint validation passed for task: {}", id);
    return true;
  }
  log::warn(kCheckpointTarget, "Checkpoint validation failed for task: {}", id);
  return false;
}

double checkpoint_percentage(const CheckpointInfo& checkpoint) {
  // Avoids 0 / 0, which is NaN. Other results are not capped: 50 of 200 gives 25, and 250 of 200
  // gives 125.
  if (checkpoint.file_size == 0) return 0.0;
  return static_cast<double>(checkpoint.uploaded_bytes) / static_cast<double>(checkpoint.file_size) * 100.0;
}

std::string format_shortest(double value) {
  char buffer[512];
  // Without a precision, to_chars writes the fewest digits that read back to the same value, so
  // 25.0 gives "25". It adds no terminator, hence the string built from two pointers.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace tessora::upload
