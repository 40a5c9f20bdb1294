// The shell's state registry: the core's managed objects that set-up registers and commands and the exit
// handler look up. `AppState` holds the download engine's client behind its lock, the core's pool on
// "tasks.db" and a state manager of its own (never started).
//
// Owns only the handles; the objects are the core's. Set-up fills the registry once, before any command is
// dispatched; nothing is replaced or removed afterwards.
//
// Thread safety: ShellState is filled on the main thread during set-up and read from any thread afterwards;
// its members are guarded by a mutex so a read during set-up sees either nothing or the whole value.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aria2/engine_state.hpp"
#include "upload/manager/manager.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/state_manager.hpp"
#include "upload/task/error.hpp"

namespace tessora::shell::state {

struct AppState {
  std::shared_ptr<aria2::EngineState> aria2_client;
  upload::database::TaskDbPool db_pool;
  std::shared_ptr<upload::StateManager> state_manager;

  // Wraps the client in its lock (operations run on `engine_executor`) and makes the state manager over a
  // copy of the pool. Cannot fail today; the result form is kept for the set-up step.
  [[nodiscard]] static std::expected<std::shared_ptr<AppState>, upload::CommandError> create(
      aria2::Aria2Client client, upload::database::TaskDbPool pool, asio::any_io_executor engine_executor);
};

// Opens the core's pool on `path` (WAL) and runs the start-up pass (Uploading and Paused rows become
// Failed, snapshots patched too); a failed pass is logged and the pool still returned. A file that fails
// SQLite's integrity check is kept aside as "tasks.db.bad" first and a fresh, migrated one is opened
// (database::prepare_task_database). Errors: Database.
[[nodiscard]] std::expected<upload::database::TaskDbPool, upload::CommandError> open_database_block(
    const std::filesystem::path& path);

class ShellState {
 public:
  void manage(std::shared_ptr<AppState> app_state);
  void manage(upload::UploadManager manager);
  // None until set-up registered it.
  [[nodiscard]] std::shared_ptr<AppState> app_state() const;
  [[nodiscard]] std::optional<upload::UploadManager> upload_manager() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_state_;
  std::optional<upload::UploadManager> manager_;
};

}  // namespace tessora::shell::state
