/*
 * Builds the shell's shared state and hands it out under a lock. open_database_block yields the
 * pool, AppState::create bundles it with the engine and a state manager, and ShellState keeps the
 * bundle and the upload manager for later look-ups.
 */
#include "shell/state/app_state.hpp"

#include "upload/store/database/integrity.hpp"
#include "upload/store/database/query_helpers.hpp"

namespace tessora::shell::state {

std::expected<std::shared_ptr<AppState>, upload::CommandError> AppState::create(
    aria2::Aria2Client client, upload::database::TaskDbPool pool, asio::any_io_executor engine_executor) {
  // Passed as a copy, since the pool itself is moved into the AppState below.
  auto manager = std::make_shared<upload::StateManager>(pool);
  auto engine = std::make_shared<aria2::EngineState>(std::move(client), std::move(engine_executor));
  return std::make_shared<AppState>(AppState{std::move(engine), std::move(pool), std::move(manager)});
}

std::expected<upload::database::TaskDbPool, upload::CommandError> open_database_block(
    const std::filesystem::path& path) {
  // Has to come before the open: a file that cannot be prepared is answered as an error and no
  // pool is made.
  if (auto prepared = upload::database::prepare_task_database(path.string()); !prepared)
    return std::unexpected(std::move(prepared.error()));
  return upload::database::open_database_block(path.string());
}

void ShellState::manage(std::shared_ptr<AppState> app_state) {
  std::lock_guard lock(mutex_);
  app_state_ = std::move(app_state);
}

void ShellState::manage(upload::UploadManager manager) {
  std::lock_guard lock(mutex_);
  manager_.emplace(std::move(manager));
}

std::shared_ptr<AppState> ShellState::app_state() const {
  std::lock_guard lock(mutex_);
  return app_state_;
}

// Answers a copy, so the caller works with it after the lock is released.
std::optional<upload::UploadManager> ShellState::upload_manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

}  // namespace tessora::shell::state
