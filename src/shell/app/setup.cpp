/*
 * Brings the application up in one fixed sequence, from the window and logging through the tray
 * and the engine to the database and the upload manager; a step that cannot be done without ends
 * the set-up with its error text. Later steps build on earlier ones: stored settings choose the
 * tray's language and the engine's session file, and one database pool serves both the AppState
 * and the upload manager. The store reader answers a missing file with an empty object, and it
 * tolerates an unreadable or malformed file only when that is the interface's own settings file.
 */
#include "shell/app/setup.hpp"

#include <asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "aria2/leftover_engines.hpp"
#include "aria2/session_files.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/tray/language.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/private_files.hpp"
#include "upload/task/region.hpp"
#include "upload/transfer/uploader.hpp"

namespace tessora::shell::app {

namespace {

constexpr std::string_view kTarget = "sync_lib";

// The text is a constant and valid JSON, so the result is dereferenced without a check.
json::Value empty_object() {
  return std::move(*json::parse("{}"));
}

}  // namespace

StoreReader data_dir_store_reader(std::filesystem::path dir) {
  return [dir = std::move(dir)](std::string_view file) -> std::expected<json::Value, std::string> {
    const auto path = dir / file;
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a dangling link counts as present and fails on
    // opening instead of passing for a missing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return empty_object();
    const auto read = [&]() -> std::expected<json::Value, std::string> {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      if (!in || !(text << in.rdbuf()))
        return std::unexpected("Failed to read store file " + std::string(file));
      if (text.str().empty()) return empty_object();
      auto parsed = json::parse(text.str());
      if (!parsed || parsed->kind() != json::Kind::Object) {
        return std::unexpected("Store file " + std::string(file) + " is not a JSON object");
      }
      return std::move(*parsed);
    };
    auto value = read();
    // A failure on another store file is returned as it is, and ends the set-up when it happens
    // there.
    if (value || file != kInterfaceStoreFile) return value;
    auto kept = path;
    kept += ".bad";
    // Once the file has been moved, a later read finds it missing and gets the empty object
    // without a second warning. On POSIX the rename replaces a ".bad" file kept earlier. If the
    // rename fails, the defaults are used as well and the file stays in place.
    std::filesystem::rename(path, kept, ec);
    if (ec) {
      log::warn(kTarget, "{}; it could not be kept aside ({}); starting with the default settings",
                value.error(), ec.message());
    } else {
      log::warn(kTarget, "{}; kept it as {} and starting with the default settings", value.error(),
                support::debug_path(kept));
    }
    return empty_object();
  };
}

upload::UploadConfig fixed_upload_config() {
  upload::UploadConfig config;
  config.chunk_size = 8388608;
  config.max_concurrent_uploads = 5;
  config.max_chunks_per_task = 3;
  // Equals 5 uploads with 3 chunks each, so the global limit does not bite before the other two.
  // Fifteen chunks of 8 MiB come to 120 MiB, below the memory limit of 512 MiB. A change to one of
  // these numbers affects the others.
  config.max_global_concurrent_chunks = 15;
  config.connection_timeout = 30;
  config.memory_limit = 536870912;
  config.max_retries = 3;
  return config;
}

// An early return does not take back what was already built: the window and the tray are not
// removed here, and after step 9 the registry keeps its AppState.
std::expected<SetupResult, std::string> setup_app(const SetupDeps& deps, state::ShellState& registry) {
  SetupResult result;

  // 1. The window; a failure to build it is fatal inside the factory.
  result.window = &deps.windows->build(platform::WindowSpec{});
  deps.app->set_main_window(result.window);

  // 2. Log directory and logging.
  auto log_dir = aria2::ensure_app_dir(deps.paths->app_log_dir(), "log");
  if (!log_dir) return std::unexpected(log_dir.error());
  auto logging = deps.start_logging(*log_dir);
  if (!logging) return std::unexpected(logging.error());
  // Kept in the result so that the logging handle outlives this function.
  result.logging = std::move(*logging);

  // 3. The tray's language.
  const std::string region = tray::runtime_region(deps.env(tray::kRegionVariable));
  log::info(tray::kTrayTarget, "region: {}", region);
  // The interface keeps "appLanguage" in its own settings file; the region's file comes second.
  std::vector<json::Value> language_stores;
  for (std::string_view file : {std::string_view("store-oversea.json"), tray::language_store_file(region)}) {
    auto store = deps.read_store(file);
    if (!store) return std::unexpected(store.error());
    language_stores.push_back(std::move(*store));
  }
  // The pointers are taken only after the loop, because `push_back` may move the vector's
  // elements.
  const json::Value* language_ptrs[] = {&language_stores[0], &language_stores[1]};
  const bool chinese = tray::tray_speaks_chinese(tray::stored_language(language_ptrs), deps.locale());

  // 4. The tray.
  if (auto built = deps.tray->build(tray::quit_label(chinese)); !built) return std::unexpected(built.error());

  // 5. Data directory.
  auto data_dir = aria2::ensure_app_dir(deps.paths->app_data_dir(), "app data");
  if (!data_dir) return std::unexpected(data_dir.error());
  log::info(kTarget, "app data directory: {}", support::debug_path(*data_dir));
  // The other folders of the program, when they exist, owner-only like the data and log folders.
  // The log folder's parent is the program's own as well ("<state>/cc.tessora.sync").
  std::expected<std::filesystem::path, std::string> log_parent = log_dir->parent_path();
  // A parent with another name is replaced by an error, which the loop below skips, so a folder
  // shared with other programs keeps its permissions.
  if (log_parent->filename() != dirs::kAppIdentifier) log_parent = std::unexpected(std::string());
  for (const auto& other : {deps.paths->app_cache_dir(), deps.paths->app_config_dir(), log_parent}) {
    std::error_code ec;
    if (!other || !std::filesystem::is_directory(*other, ec)) continue;
    // Failing to tighten a folder is only logged; the set-up goes on with the next one.
    if (auto fixed = support::make_private(*other); !fixed) {
      log::warn(kTarget, "Could not make {} private: {}", support::debug_path(*other), fixed.error());
    }
  }

  // 6. The engine's session file, of the organisation in the interface's settings file, else "store.json".
  std::vector<json::Value> stores;
  // The second file is fixed here, whereas in step 3 it depends on the region, so the stores read
  // there cannot simply be reused.
  for (std::string_view file : {"store-oversea.json", "store.json"}) {
    auto store = deps.read_store(file);
    if (!store) return std::unexpected(store.error());
    stores.push_back(std::move(*store));
  }
  const json::Value* store_ptrs[] = {&stores[0], &stores[1]};
  auto session = aria2::aria2_session_path(*deps.app, aria2::startup_org_id(store_ptrs));
  if (!session) return std::unexpected(session.error());
  log::info(kTarget, "aria2 session path: {}", support::debug_path(*session));

  // 7. The download engine.
  auto client = aria2::Aria2Client::create(*session, deps.engine_port, deps.engine_timings);
  if (!client) return std::unexpected(client.error());
  // An engine of an earlier run (a crash, or a quick restart) may still hold the port.
  (void)aria2::end_leftover_engines(client->conf_path());
  if (auto spawned = aria2::spawn_aria2_sidecar(*client, *deps.app); !spawned) {
    return std::unexpected(spawned.error());
  }

  // 8. The database.
  const auto db_path = dirs::database_path(*data_dir);
  *deps.out << "database_path: " << support::debug_path(db_path) << std::endl;
  auto pool = state::open_database_block(db_path);
  if (!pool) return std::unexpected(pool.error().display());

  // 9. AppState.
  auto app_state = state::AppState::create(std::move(*client), *pool, deps.blocking);
  if (!app_state) return std::unexpected(app_state.error().display());
  // From here on an exit request finds the AppState and runs the clean-up; before this point it
  // would be skipped.
  registry.manage(*app_state);

  // 10. The upload manager: created here, started in the background.
  upload::UploaderOptions options;
  // Without stores from the host, the uploader reads the files of the data directory itself.
  options.stores = deps.stores ? deps.stores : std::make_shared<upload::DataDirStoreFiles>(*data_dir);
  options.unsealer = deps.unsealer;
  options.region = upload::build_region();
  upload::UploadRuntime runtime{deps.events, deps.workers, deps.blocking,
                                std::make_shared<upload::Uploader>(std::move(options)), nullptr};
  auto manager = upload::UploadManager::create(fixed_upload_config(), *pool, std::move(runtime));
  if (!manager) return std::unexpected(manager.error().display());
  // The task owns a copy of the manager, made before the original is moved into the registry
  // below. A failed start is only logged, since the set-up does not wait for it and may already
  // have returned.
  asio::post(deps.workers, [copy = *manager] {
    if (auto started = copy.start(); !started) {
      log::error(kTarget, "Failed to start upload manager: {}", started.error());
    }
  });
  registry.manage(std::move(*manager));
  return result;
}

}  // namespace tessora::shell::app
