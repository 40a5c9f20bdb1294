/*
 * Turns the host's platform parts into a wired shell: they are copied into the set-up's
 * dependencies, the set-up runs, and the dispatcher and the operation table are built over its
 * results. The set-up has to come first, because the engine client and the upload manager are
 * taken from the registry it fills. One key-value store and one secret box serve both the uploader
 * and the interface's operations. Migrating the task database is a separate call that the wiring
 * does not make itself.
 */
#include "shell/app/host.hpp"

#include <cstdlib>

#include "aria2/aria2_client.hpp"
#include "commands/upload.hpp"
#include "shell/app_config/app_config.hpp"
#include "shell/bridge/platform_operations.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/logging/logging.hpp"
#include "shell/ops/app_identity_operations.hpp"
#include "shell/ops/engine_operations.hpp"
#include "shell/ops/fs_operations.hpp"
#include "shell/ops/http_operations.hpp"
#include "shell/ops/os_operations.hpp"
#include "shell/ops/path_operations.hpp"
#include "shell/secret/secret_box.hpp"
#include "shell/secret/secret_operations.hpp"
#include "shell/store/key_value_store.hpp"
#include "shell/store/store_operations.hpp"
#include "shell/tray/language.hpp"
#include "shell/updater/updater_operations.hpp"
#include "upload/store/database/integrity.hpp"
#include "upload/store/database/migrations.hpp"

namespace tessora::shell::app {

std::expected<void, std::string> migrate_task_database(const platform::Paths& paths) {
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(data.error());
  // With an error code the call reports failure through `ec` instead of throwing; a directory that
  // already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) return std::unexpected("cannot create " + data->string() + ": " + ec.message());
  const std::string path = dirs::database_path(*data).string();
  // A failed migration becomes an error only when the damage check finds nothing, so a success
  // answer does not prove that the migrations were applied.
  auto migrated = upload::database::apply_migrations(path, upload::database::task_database_migrations());
  // A damaged file is kept aside and replaced when the set-up opens it, once its log is written.
  if (!migrated && !upload::database::find_database_damage(path))
    return std::unexpected(migrated.error().display());
  return {};
}

std::expected<HostWiring, std::string> wire_host(const HostParts& parts, state::ShellState& registry) {
  SetupDeps deps;
  deps.windows = parts.windows;
  deps.paths = parts.paths;
  deps.tray = parts.tray;
  deps.app = parts.app;
  // The console stream is captured by value, so the function does not depend on `parts` when it is
  // called.
  deps.start_logging = [console = parts.log_console](
                           const std::filesystem::path& dir) -> std::expected<LoggingHandle, std::string> {
    logging::LoggingOptions options;
    options.log_dir = dir;
    options.console_stream = console;
    auto guard = logging::init_logging(options);
    if (!guard) return std::unexpected(guard.error());
    return std::make_shared<logging::LoggingGuard>(std::move(*guard));
  };
  const auto data = parts.paths->app_data_dir();
  // Without a data directory the reader gets a path that is not expected to exist, where a missing
  // file reads as an empty object. The set-up can then go on to its own check of the directory.
  deps.read_store = data_dir_store_reader(data ? *data : std::filesystem::path("/nonexistent"));
  std::shared_ptr<store::KeyValueStore> store;
  std::shared_ptr<secret::SecretBox> secrets;
  // Without a data directory both pointers stay null: their operations are left out of the table
  // below, and the set-up picks its own store files for the uploader.
  if (data) {
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    store = store::KeyValueStore::for_directory(*data);
    secrets = secret::SecretBox::for_user(*data);
    deps.stores = store;  // the uploader reads the sign-in from the same cache the interface writes
    deps.unsealer = secret::token_unsealer(secrets);
  }
  deps.locale = [] { return ops::locale_from_env(std::getenv); };
  deps.events = parts.events;
  deps.workers = parts.workers;
  deps.blocking = parts.blocking;
  deps.out = parts.out;
  deps.engine_port = aria2::engine_port();
  // On success both the AppState and the upload manager are registered, which is why the code
  // below dereferences them without a check.
  auto setup = setup_app(deps, registry);
  if (!setup) return std::unexpected("Failed to setup app: " + setup.error());

  HostWiring wiring;
  wiring.setup = std::move(*setup);

  commands::Services services;
  services.app = parts.app;
  services.engine = registry.app_state()->aria2_client;
  services.upload = commands::make_upload_commands(*registry.upload_manager());
  // A missing "lng" is answered with the reader's error before the tray is touched. The tray
  // pointer is captured, so the tray must outlive the dispatcher.
  services.inline_handler = [tray = parts.tray](commands::CommandRequest& request,
                                                const support::AppHandle&) {
    auto lng = commands::ArgReader(request).required<std::string>("lng");
    if (!lng) return std::move(lng.error());
    auto changed = tray::change_tray_lng_impl(*tray, *lng);
    return changed ? commands::CommandReply::null() : commands::CommandReply::text_error(changed.error());
  };
  services.workers = parts.workers;
  services.blocking = parts.blocking;
  services.bulk = parts.bulk;
  wiring.dispatcher = std::make_shared<const commands::Dispatcher>(std::move(services));

  auto& operations = wiring.operations;
  // The window pointer is captured by value, because `wiring` is a local that is handed to the
  // caller; a reference to it could dangle.
  bridge::add_platform_operations(operations,
                                  {parts.dialogs, parts.opener, parts.process, parts.notifications,
                                   [window = wiring.setup.window] { return window; }});
  if (store) store::add_store_operations(operations, store);
  if (secrets) secret::add_secret_operations(operations, secrets);
  ops::add_app_identity_operations(operations);
  if (parts.page_flush) add_page_flush_operations(operations, parts.page_flush);
  ops::add_engine_operations(operations, registry.app_state()->aria2_client);
  ops::add_os_operations(operations);
  // A folder that cannot be determined is passed on as an empty path, so the operations are
  // registered in either case.
  const auto cache = parts.paths->app_cache_dir();
  const auto downloads = parts.paths->download_dir();
  ops::add_fs_operations(operations, cache ? *cache : std::filesystem::path());
  ops::add_path_operations(operations,
                           {cache ? *cache : std::filesystem::path(), data ? *data : std::filesystem::path(),
                            downloads ? *downloads : std::filesystem::path()});
  // Stays null when there is no cache directory or the configuration yields no options. The
  // updater operations are registered all the same, and only the second case writes a line to
  // `err`.
  std::shared_ptr<updater::Updater> updates;
  if (cache) {
    if (auto options = updater::options_from_config(app_config::build_app_config(), *cache); options) {
      updates = std::make_shared<updater::Updater>(std::move(*options));
    } else {
      *parts.err << "updater: " << options.error() << std::endl;
    }
  }
  updater::add_updater_operations(operations, updates, *parts.page_events);
  // A failure here comes after the set-up, so the registry is already filled although the caller
  // gets no wiring.
  if (auto http = ops::add_http_operations(operations, {ops::service_http_bases()}); !http) {
    return std::unexpected(http.error());
  }
  return wiring;
}

}  // namespace tessora::shell::app
