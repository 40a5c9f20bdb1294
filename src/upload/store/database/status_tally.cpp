#include "upload/store/database/status_tally.hpp"

#include <string_view>
#include <utility>

namespace tessora::upload::database {

namespace {

constexpr const char* kMovedFunction = "tessora_status_moved";

// TEMP triggers on the main table: they belong to this connection and are never written to the file.
constexpr const char* kCreateTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS tessora_tally_insert AFTER INSERT ON main.task_status\n"
    "BEGIN SELECT tessora_status_moved(NULL, new.status); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tessora_tally_update AFTER UPDATE ON main.task_status\n"
    "BEGIN SELECT tessora_status_moved(old.status, new.status); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tessora_tally_delete AFTER DELETE ON main.task_status\n"
    "BEGIN SELECT tessora_status_moved(old.status, NULL); END;";

constexpr const char* kDropTriggers =
    "DROP TRIGGER IF EXISTS temp.tessora_tally_insert;\n"
    "DROP TRIGGER IF EXISTS temp.tessora_tally_update;\n"
    "DROP TRIGGER IF EXISTS temp.tessora_tally_delete;";

// The status column as the grouped count would key it (TEXT; anything else as SQLite renders it as text).
std::optional<std::string> status_text(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

}  // namespace

// ---- StatusTally

std::optional<StatusCounts> StatusTally::counts() const {
  std::lock_guard lock(mutex_);
  if (!counts_ || untracked_ != 0) return std::nullopt;
  if (clock_.steady_now() - built_at_ >= kStatusTallyLifetime) return std::nullopt;
  return counts_;
}

void StatusTally::rebuild(StatusCounts counts) {
  std::lock_guard lock(mutex_);
  if (untracked_ != 0) return;
  counts_ = std::move(counts);
  built_at_ = clock_.steady_now();
}

void StatusTally::apply(const StatusCounts& delta) {
  std::lock_guard lock(mutex_);
  if (!counts_) return;
  for (const auto& [status, change] : delta) {
    if (change == 0) continue;
    std::int64_t& count = (*counts_)[status];
    count += change;
    if (count < 0) {
      // Cannot happen while every write is seen; count the table again rather than answer it.
      counts_.reset();
      return;
    }
    if (count == 0) counts_->erase(status);
  }
}

void StatusTally::forget() {
  std::lock_guard lock(mutex_);
  counts_.reset();
}

void StatusTally::add_untracked() {
  std::lock_guard lock(mutex_);
  ++untracked_;
  counts_.reset();
}

void StatusTally::remove_untracked() {
  std::lock_guard lock(mutex_);
  if (untracked_ > 0) --untracked_;
}

// ---- StatusTallyLink

StatusTallyLink::StatusTallyLink(sqlite3* db, std::shared_ptr<StatusTally> tally)
    : db_(db), tally_(std::move(tally)) {
  sqlite3_create_function_v2(db_, kMovedFunction, 2, SQLITE_UTF8, this, &StatusTallyLink::moved, nullptr,
                             nullptr, nullptr);
  sqlite3_commit_hook(db_, &StatusTallyLink::on_commit, this);
  sqlite3_rollback_hook(db_, &StatusTallyLink::on_rollback, this);
  tally_->add_untracked();
}

StatusTallyLink::~StatusTallyLink() {
  if (!tracked_) tally_->remove_untracked();
}

bool StatusTallyLink::ensure_triggers() {
  if (tracked_) return true;
  if (sqlite3_exec(db_, kCreateTriggers, nullptr, nullptr, nullptr) != SQLITE_OK) {
    (void)sqlite3_exec(db_, kDropTriggers, nullptr, nullptr, nullptr);
    return false;
  }
  tracked_ = true;
  // The tally was dropped when this connection opened and cannot be rebuilt while it was untracked, so
  // rows it wrote before its triggers are counted by the next rebuild.
  tally_->remove_untracked();
  return true;
}

void StatusTallyLink::statement_failed() {
  if (!pending_.empty() || just_applied_) tally_->forget();
  just_applied_ = false;
}

void StatusTallyLink::moved(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* self = static_cast<StatusTallyLink*>(sqlite3_user_data(context));
  if (argc == 2) {
    // The first change since a commit: that commit went through (a failed one calls the rollback hook).
    if (self->pending_.empty()) self->just_applied_ = false;
    if (auto before = status_text(argv[0])) --self->pending_[*before];
    if (auto after = status_text(argv[1])) ++self->pending_[*after];
  }
  sqlite3_result_null(context);
}

int StatusTallyLink::on_commit(void* self_ptr) {
  auto* self = static_cast<StatusTallyLink*>(self_ptr);
  if (!self->pending_.empty()) {
    self->tally_->apply(self->pending_);
    self->pending_.clear();
    self->just_applied_ = true;
  }
  return 0;
}

void StatusTallyLink::on_rollback(void* self_ptr) {
  auto* self = static_cast<StatusTallyLink*>(self_ptr);
  // A commit that fails after its hook is rolled back: what the hook added never happened.
  if (self->just_applied_) self->tally_->forget();
  self->pending_.clear();
  self->just_applied_ = false;
}

}  // namespace tessora::upload::database
