// The set-up hook: run once on the main thread when the event loop is ready, before any command. In order:
// the window "main", the log directory and logging, the tray's language and the tray, the data directory,
// the engine's session file, the engine (after an engine left by an earlier run has ended), the database
// ("database_path: ..." on standard output), AppState, the upload manager (created, registered, started in
// the background). The first failing step ends the hook with its text and the later steps do not run; nothing
// already done is undone.
//
// Owns the order and the fixed values (window, UploadConfig, port); every facility comes in SetupDeps.
// Log targets "sync_lib", "sync_lib::tray".
//
// Thread safety: main thread only. Blocks it while the database, AppState and manager steps run.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "aria2/aria2_client.hpp"
#include "shell/app/app_handle.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/platform/platform.hpp"
#include "shell/state/app_state.hpp"
#include "support/json.hpp"
#include "upload/manager/config.hpp"
#include "upload/store/event_sink.hpp"
#include "upload/transfer/sign_in_store.hpp"

namespace tessora::shell::app {

// Keeps logging running while it lives.
using LoggingHandle = std::shared_ptr<void>;
// Starts logging into `log_dir`; the handle, or the error text.
using LoggingStarter = std::function<std::expected<LoggingHandle, std::string>(const std::filesystem::path&)>;
// Opens the key-value store file `file` (a missing file is an empty store): its JSON object, or the store
// component's error text.
using StoreReader = std::function<std::expected<json::Value, std::string>(std::string_view file)>;

// The interface's settings file: when damaged at start-up it is kept aside and the defaults are used.
inline constexpr std::string_view kInterfaceStoreFile = "store-oversea.json";

// The store files of `dir` read as JSON objects: a missing file is {}, a file that cannot be read or is not
// an object is an error naming the file (never its content). Except "store-oversea.json", which the user
// cannot repair from the interface: when damaged it is renamed to "store-oversea.json.bad" (replacing an
// older one), a WARN says so (target "sync_lib") and it reads as {}.
[[nodiscard]] StoreReader data_dir_store_reader(std::filesystem::path dir);

// The fixed upload settings of the program.
[[nodiscard]] upload::UploadConfig fixed_upload_config();

struct SetupDeps {
  platform::WindowFactory* windows = nullptr;  // REQUIRED
  const platform::Paths* paths = nullptr;      // REQUIRED
  platform::Tray* tray = nullptr;              // REQUIRED
  std::shared_ptr<ShellAppHandle> app;         // REQUIRED: over the same paths
  LoggingStarter start_logging;                // REQUIRED
  StoreReader read_store;                      // REQUIRED
  platform::LocaleQuery locale;                // REQUIRED
  dirs::EnvLookup env = dirs::process_env();
  std::shared_ptr<upload::EventSink> events;   // REQUIRED: the interface's "upload-event" channel
  std::shared_ptr<upload::StoreFiles> stores;  // the uploader's sign-in reader; null: the data dir's files
  upload::TokenUnsealer unsealer;              // sealed sign-in tokens
  asio::any_io_executor workers;               // REQUIRED
  asio::any_io_executor blocking;              // REQUIRED
  std::ostream* out = nullptr;                 // REQUIRED: standard output
  std::uint16_t engine_port = aria2::kDefaultPort;
  aria2::EngineTimings engine_timings;
};

struct SetupResult {
  LoggingHandle logging;
  platform::Window* window = nullptr;
};

[[nodiscard]] std::expected<SetupResult, std::string> setup_app(const SetupDeps& deps,
                                                                state::ShellState& registry);

}  // namespace tessora::shell::app
