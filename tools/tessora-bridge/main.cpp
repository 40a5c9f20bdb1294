// tessora-bridge: the whole shell logic with window-less platform parts, serving the test bridge, so a
// headless browser (or a test) drives the interface's protocol against the real core.
//
//   TESSORA_TEST_BRIDGE_TOKEN=<token> tessora-bridge --port PORT
//
// Uses the per-user directories of the environment (HOME, XDG_*), starts aria2c (beside the executable or
// on PATH) like the program does, prints "database_path: ..." and "bridge listening on 127.0.0.1:<port>"
// on standard output, and ends on SIGINT or SIGTERM through the exit handler (code 0).
#include <signal.h>

#include <asio/thread_pool.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "aria2/aria2_client.hpp"
#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "shell/app/exit.hpp"
#include "shell/app/run.hpp"
#include "shell/app/setup.hpp"
#include "shell/app_config/app_config.hpp"
#include "shell/bridge/event_hub.hpp"
#include "shell/bridge/platform_operations.hpp"
#include "shell/bridge/router.hpp"
#include "shell/bridge/test_bridge.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/grants/bridge_guard.hpp"
#include "shell/logging/logging.hpp"
#include "shell/ops/app_identity_operations.hpp"
#include "shell/ops/engine_operations.hpp"
#include "shell/ops/fs_operations.hpp"
#include "shell/ops/http_operations.hpp"
#include "shell/ops/os_operations.hpp"
#include "shell/ops/path_operations.hpp"
#include "shell/platform/headless.hpp"
#include "shell/secret/secret_box.hpp"
#include "shell/secret/secret_operations.hpp"
#include "shell/store/key_value_store.hpp"
#include "shell/store/store_operations.hpp"
#include "shell/tray/language.hpp"
#include "shell/updater/updater_operations.hpp"
#include "support/build_config.hpp"
#include "upload/store/database/migrations.hpp"

#if !TESSORA_TEST_HOOKS_BUILD
int main() {
  std::fprintf(stderr, "tessora-bridge needs a build with TESSORA_TEST_HOOKS=ON\n");
  return 2;
}
#else

namespace {

using namespace tessora;
using namespace tessora::shell;

class BridgeHost final : public app::ShellBuilder {
 public:
  BridgeHost(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  void register_component(app::Component component) override { components_.push_back(component); }
  void register_handlers() override {}
  std::expected<void, std::string> build_context() override { return {}; }

  // The SQL component's set-up: migration 1 on "tasks.db" in the data directory, the file the core opens.
  std::expected<void, std::string> build_application() override {
    auto data = paths_.app_data_dir();
    if (!data) return std::unexpected(data.error());
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    if (ec) return std::unexpected("cannot create " + data->string() + ": " + ec.message());
    auto migrated = upload::database::apply_migrations(dirs::database_path(*data).string(),
                                                       upload::database::task_database_migrations());
    if (!migrated) return std::unexpected(migrated.error().display());
    return {};
  }

  int run_event_loop() override {
    app::SetupDeps deps;
    deps.windows = &windows_;
    deps.paths = &paths_;
    deps.tray = &tray_;
    deps.app = handle_;
    deps.start_logging =
        [](const std::filesystem::path& dir) -> std::expected<app::LoggingHandle, std::string> {
      logging::LoggingOptions options;
      options.log_dir = dir;
      options.console_stream = stderr;  // standard output carries the host's own lines
      auto guard = logging::init_logging(options);
      if (!guard) return std::unexpected(guard.error());
      return std::make_shared<logging::LoggingGuard>(std::move(*guard));
    };
    auto data = paths_.app_data_dir();
    deps.read_store = app::data_dir_store_reader(data ? *data : std::filesystem::path("/nonexistent"));
    if (data) {
      std::error_code ec;
      std::filesystem::create_directories(*data, ec);
      store_ = store::KeyValueStore::for_directory(*data);
      secrets_ = secret::SecretBox::for_user(*data);
      deps.stores = store_;  // the uploader reads the sign-in from the same cache the interface writes
      deps.unsealer = secret::token_unsealer(secrets_);
    }
    deps.locale = [] { return ops::locale_from_env(std::getenv); };
    deps.events = hub_;
    deps.workers = workers_.get_executor();
    deps.blocking = blocking_.get_executor();
    deps.out = &std::cout;
    deps.engine_port = aria2::engine_port();
    auto setup = app::setup_app(deps, registry_);
    if (!setup) {
      std::cerr << "Failed to setup app: " << setup.error() << std::endl;
      return 1;
    }

    commands::Services services;
    services.app = handle_;
    services.engine = registry_.app_state()->aria2_client;
    services.upload = commands::make_upload_commands(*registry_.upload_manager());
    services.inline_handler = [this](commands::CommandRequest& request, const support::AppHandle&) {
      auto lng = commands::ArgReader(request).required<std::string>("lng");
      if (!lng) return std::move(lng.error());
      auto changed = tray::change_tray_lng_impl(tray_, *lng);
      return changed ? commands::CommandReply::null() : commands::CommandReply::text_error(changed.error());
    };
    services.workers = workers_.get_executor();
    services.blocking = blocking_.get_executor();
    auto dispatcher = std::make_shared<const commands::Dispatcher>(std::move(services));

    bridge::OperationTable operations;
    bridge::add_platform_operations(operations, {&dialogs_, &opener_, &process_, &notifications_,
                                                 [window = setup->window] { return window; }});
    if (store_) store::add_store_operations(operations, store_);
    if (secrets_) secret::add_secret_operations(operations, secrets_);
    ops::add_app_identity_operations(operations);
    ops::add_engine_operations(operations, registry_.app_state()->aria2_client);
    ops::add_os_operations(operations);
    auto cache = paths_.app_cache_dir();
    auto downloads = paths_.download_dir();
    ops::add_fs_operations(operations, cache ? *cache : std::filesystem::path());
    ops::add_path_operations(
        operations, {cache ? *cache : std::filesystem::path(), data ? *data : std::filesystem::path(),
                     downloads ? *downloads : std::filesystem::path()});
    std::shared_ptr<updater::Updater> updates;
    if (cache) {
      if (auto options = updater::options_from_config(app_config::build_app_config(), *cache); options) {
        updates = std::make_shared<updater::Updater>(std::move(*options));
      } else {
        std::cerr << "tessora-bridge: updater: " << options.error() << std::endl;
      }
    }
    updater::add_updater_operations(operations, updates, *hub_);
    if (auto http = ops::add_http_operations(operations, {ops::service_http_bases()}); !http) {
      std::cerr << "tessora-bridge: " << http.error() << std::endl;
      return 1;
    }
    auto router =
        std::make_shared<const bridge::Router>(dispatcher, std::move(operations), grants::bridge_guard());
    bridge::TestBridge server(router, hub_, token_);
    auto bound = server.start(port_);
    if (!bound) {
      std::cerr << "tessora-bridge: " << bound.error() << std::endl;
      return 1;
    }
    std::cout << "bridge listening on 127.0.0.1:" << *bound << std::endl;

    const int code = process_.wait();
    server.stop();
    app::on_exit_requested(registry_, {app::RunEvent::Kind::ExitRequested, code});
    return code;
  }

  platform::WaitingProcessControl& process() { return process_; }

 private:
  std::uint16_t port_;
  std::string token_;
  std::vector<app::Component> components_;
  dirs::XdgPaths paths_;
  platform::SearchingSpawner spawner_;
  std::shared_ptr<app::ShellAppHandle> handle_ = std::make_shared<app::ShellAppHandle>(paths_, spawner_);
  platform::HeadlessWindowFactory windows_;
  platform::HeadlessTray tray_;
  platform::HeadlessDialogs dialogs_;
  platform::HeadlessNotifications notifications_;
  platform::RecordingOpener opener_;
  platform::WaitingProcessControl process_;
  std::shared_ptr<bridge::EventHub> hub_ = std::make_shared<bridge::EventHub>();
  asio::thread_pool workers_{4};
  asio::thread_pool blocking_{48};
  state::ShellState registry_;
  std::shared_ptr<store::KeyValueStore> store_;
  std::shared_ptr<secret::SecretBox> secrets_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      std::uint16_t p = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
      if (ec == std::errc() && end == v.data() + v.size()) port = p;
    }
  }
  if (!port) {
    std::fprintf(stderr, "usage: TESSORA_TEST_BRIDGE_TOKEN=<token> tessora-bridge --port PORT\n");
    return 2;
  }
  const char* token = std::getenv("TESSORA_TEST_BRIDGE_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::fprintf(stderr, "tessora-bridge: TESSORA_TEST_BRIDGE_TOKEN is not set; refusing to start\n");
    return 2;
  }

  // SIGINT and SIGTERM end the run through the exit handler; every thread inherits the blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto* host = new BridgeHost(*port, token);  // lives until the process ends
  std::thread([host, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    host->process().request_exit(0);
  }).detach();
  const int code = app::run(*host, std::cerr);
  std::fflush(nullptr);
  std::_Exit(code);
}

#endif
