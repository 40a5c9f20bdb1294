// StatusTally: the pool's running count of `task_status` rows by status, so that a count of the table costs
// no scan of it (the status report and the state manager count after nearly every event; a scan grows with
// the table).
//
// Every pooled connection carries three TEMP triggers on `task_status` (TEMP: they live in the
// connection, never in the file, whose schema stays that of migration 1). They report each row change to
// the connection's link; the connection's commit hook adds what its transaction changed to the tally and
// its rollback hook drops it. Commits are serialised by SQLite's write lock, so the tally moves in commit
// order. get_status_counts (query_helpers.hpp) rebuilds it from the table, with a scan under the write
// lock when that lock is free at once, when it is not known: at first use, after a failed statement or
// transaction that had changed rows, while a connection of the pool has no triggers (a file without the
// table yet), and once it is older than kStatusTallyLifetime.
//
// REQUIRES: every write to `task_status` goes through connections of the pool, which is the program's one
// writer of the file.
//
// Thread safety: a StatusTally may be used from any thread. A StatusTallyLink belongs to its connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace tessora::upload::database {

// Status text -> row count; statuses without rows are absent, as in the grouped count.
using StatusCounts = std::map<std::string, std::int64_t>;

inline constexpr auto kStatusTallyLifetime = std::chrono::seconds(60);

class StatusTally {
 public:
  explicit StatusTally(support::Clock& clock) : clock_(clock) {}
  StatusTally(const StatusTally&) = delete;
  StatusTally& operator=(const StatusTally&) = delete;

  // The counts, or none while they are not known (then the caller counts the table).
  [[nodiscard]] std::optional<StatusCounts> counts() const;
  // Takes `counts`, read from the table while holding the write lock.
  void rebuild(StatusCounts counts);
  // Adds one committed transaction's changes. Does nothing while the counts are not known.
  void apply(const StatusCounts& delta);
  // The counts can no longer be trusted.
  void forget();

  // Connections of the pool that have no triggers; while any is open the counts are never known.
  void add_untracked();
  void remove_untracked();

 private:
  support::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<StatusCounts> counts_;
  std::chrono::steady_clock::time_point built_at_{};
  std::size_t untracked_ = 0;
};

// One connection's part: its triggers, SQL function and hooks, and what its open transaction changed.
// REQUIRES: destroyed after its sqlite3 handle is closed.
class StatusTallyLink {
 public:
  StatusTallyLink(sqlite3* db, std::shared_ptr<StatusTally> tally);
  StatusTallyLink(const StatusTallyLink&) = delete;
  StatusTallyLink& operator=(const StatusTallyLink&) = delete;
  ~StatusTallyLink();

  // Creates the triggers when they are missing (false while the file has no `task_status`). Call while the
  // connection is outside a transaction.
  bool ensure_triggers();
  // A statement of the connection failed: what it changed may be undone in part, so the tally is dropped
  // when this transaction had changed status rows.
  void statement_failed();

 private:
  static void moved(sqlite3_context* context, int argc, sqlite3_value** argv);
  static int on_commit(void* self);
  static void on_rollback(void* self);

  sqlite3* db_;
  std::shared_ptr<StatusTally> tally_;
  bool tracked_ = false;
  StatusCounts pending_;       // the open transaction's changes
  bool just_applied_ = false;  // a commit hook added changes and no new change came since
};

}  // namespace tessora::upload::database
