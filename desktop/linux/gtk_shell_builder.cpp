/*
 * Assembles the GTK program and takes it from start-up to exit. The constructor creates the tray
 * and the window factory, whose callbacks reach back into the builder; run_event_loop then wires
 * the shell logic, puts the router behind the page and blocks in the process loop. When the loop
 * ends, the page gets time to write its lists, and finish runs the exit handler once on another
 * thread and shares its code with later callers.
 */
#include "linux/gtk_shell_builder.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "linux/drag_out.hpp"
#include "linux/gtk_main.hpp"
#include "shell/app/exit.hpp"
#include "shell/app/host.hpp"
#include "shell/bridge/router.hpp"
#include "shell/bridge/test_bridge.hpp"
#include "shell/grants/bridge_guard.hpp"
#include "support/build_config.hpp"

namespace tessora::desktop {

namespace {

using namespace tessora::shell;

std::optional<std::filesystem::path> web_dir(const std::expected<std::filesystem::path, std::string>& base) {
  if (!base) return std::nullopt;
  return *base / "webview";
}

}  // namespace

#if TESSORA_TEST_HOOKS_BUILD
// The test bridge of a test-hook build, when the environment asks for it.
class OptionalTestBridge {
 public:
  // An unset or empty port means no bridge and still counts as success; once a port is given, a
  // bad port, a missing token or a failed start is an error.
  std::expected<void, std::string> start(std::shared_ptr<const shell::bridge::Router> router,
                                         std::shared_ptr<shell::bridge::EventHub> hub) {
    const char* port_text = std::getenv("TESSORA_TEST_BRIDGE_PORT");
    if (port_text == nullptr || *port_text == '\0') return {};
    const std::string_view text = port_text;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text has to be the number: "8080x" stops early at the x, and "70000" does not fit
    // 16 bits, so both are refused.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected("TESSORA_TEST_BRIDGE_PORT is not a port: " + std::string(text));
    }
    const char* token = std::getenv("TESSORA_TEST_BRIDGE_TOKEN");
    if (token == nullptr || *token == '\0') {
      return std::unexpected(
          std::string("TESSORA_TEST_BRIDGE_TOKEN is not set; refusing to serve the test bridge"));
    }
    bridge_ = std::make_unique<shell::bridge::TestBridge>(std::move(router), std::move(hub), token);
    auto bound = bridge_->start(port);
    if (!bound) return std::unexpected("test bridge: " + bound.error());
    // One write: a console log record from another thread must not land inside the line.
    const std::string line = "bridge listening on 127.0.0.1:" + std::to_string(*bound) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output to a pipe is buffered in blocks, so without the flush a reader waiting for
    // this line could miss it.
    std::fflush(stdout);
    return {};
  }
  void stop() {
    if (bridge_) bridge_->stop();
  }

 private:
  std::unique_ptr<shell::bridge::TestBridge> bridge_;
};
#else
class OptionalTestBridge {
 public:
  std::expected<void, std::string> start(std::shared_ptr<const shell::bridge::Router>,
                                         std::shared_ptr<shell::bridge::EventHub>) {
    return {};
  }
  void stop() {}
};
#endif

// Null detaches. Since emit keeps the mutex during its call into the view, this returns only once
// a running emit is over, and the old view is not used after that.
void WindowEvents::attach(shell::platform::WebView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

// The hub gets the event first, so its streams see it even with no window; the result speaks only
// for the page.
std::expected<void, std::string> WindowEvents::emit(std::string_view event, const std::string& payload_json) {
  (void)hub_->emit(event, payload_json);  // the hub always accepts
  std::lock_guard lock(mutex_);
  if (view_ == nullptr) return std::unexpected(std::string("the window is not built yet"));
  return view_->emit(event, payload_json);
}

std::expected<void, std::string> MainThreadTray::build(std::string_view quit_label) {
  return call_on_main([&] { return tray_.build(quit_label); });
}

bool MainThreadTray::exists() const {
  return call_on_main([&] { return tray_.exists(); });
}

std::expected<void, std::string> MainThreadTray::set_menu(std::string_view quit_label) {
  return call_on_main([&] { return tray_.set_menu(quit_label); });
}

bool MainThreadTray::host_present() const {
  return call_on_main([&] { return tray_.host_present(); });
}

GtkShellBuilder::GtkShellBuilder(std::vector<std::string> argv)
    : argv_(std::move(argv)), test_bridge_(std::make_unique<OptionalTestBridge>()) {
  const auto& embedded = assets::InterfaceAssets::embedded();
  GdkPixbuf* icon = window_icon_pixbuf(embedded);
  // The action looks up windows_ when it runs, since the factory is only created further down;
  // before the window is built it does nothing.
  status_tray_ = std::make_unique<StatusTray>(TrayActions{[this] {
                                                            if (MainWindow* window = windows_->window())
                                                              window->show();
                                                          },
                                                          [this] { process_.request_exit(0); }},
                                              icon);
  if (icon != nullptr) g_object_unref(icon);
  tray_ = std::make_unique<MainThreadTray>(*status_tray_);

  MainWindowDeps deps;
  deps.assets = &embedded;
  deps.opener = &opener_;
  deps.ipc_workers = blocking_.get_executor();
  // Drag events go through the sink rather than straight to the view, so the hub receives them
  // too.
  deps.drop_events = events_.get();
  // Events find the page as soon as it exists: the upload manager starts before set-up ends.
  deps.on_built = [events = events_](MainWindow& window) { events->attach(&window.web_view()); };
  // Deep links kept from the start reach the page once it has loaded.
  deps.on_loaded = [this] { deep_links_.flush_pending(); };
  deps.view.data_dir = web_dir(paths_.app_data_dir());
  deps.view.cache_dir = web_dir(paths_.app_cache_dir());
#if TESSORA_TEST_HOOKS_BUILD
  deps.view.automation = std::find(argv_.begin(), argv_.end(), "--automation") != argv_.end();
#endif
  windows_ = std::make_unique<MainWindowFactory>(std::move(deps));
  // From the start: a signal during start-up is taken once the loop runs, through the normal exit.
  process_.watch_signals();
}

// Defined here because deleting test_bridge_ needs the complete OptionalTestBridge type. The event
// sink is shared and can outlive the builder, so it must let go of the view before windows_
// destroys it.
GtkShellBuilder::~GtkShellBuilder() {
  events_->attach(nullptr);
}

// The first caller installs the shared future under the lock and starts the exit; a later one
// finds it set, leaves its own code unused and waits for the same result.
int GtkShellBuilder::finish(int code, bool iterate) {
  std::shared_future<int> done;
  std::shared_ptr<std::promise<int>> running;
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_done_) {
      running = std::make_shared<std::promise<int>>();
      exit_done_ = running->get_future().share();
    }
    done = *exit_done_;
  }
  if (running) {
    // The thread may use the builder only up to set_value, as the waiting caller can return and
    // destroy it after that. The wake-up comes last: it ends a blocking iteration below, which
    // would not notice the future by itself.
    std::thread([this, code, running] {
      test_bridge_->stop();
      app::on_exit_requested(registry_, {app::RunEvent::Kind::ExitRequested, code});
      running->set_value(code);
      g_main_context_wakeup(nullptr);
    }).detach();
  }
  if (iterate) {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  return done.get();
}

void GtkShellBuilder::exit_after_display_loss() {
  const int code = finish(kDisplayLostExitCode, false);
  // _Exit runs no destructors and need not flush streams, so buffered output has to be written out
  // here.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void GtkShellBuilder::on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  app::on_second_instance(&deep_links_, argv, cwd, std::cout, window());
}

void GtkShellBuilder::register_component(app::Component component) {
  components_.push_back(component);
}

std::expected<void, std::string> GtkShellBuilder::build_application() {
  return app::migrate_task_database(paths_);
}

int GtkShellBuilder::run_event_loop() {
  app::HostParts parts;
  parts.windows = windows_.get();
  parts.paths = &paths_;
  parts.tray = tray_.get();
  parts.dialogs = &dialogs_;
  parts.opener = &opener_;
  parts.process = &process_;
  parts.notifications = &notifications_;
  parts.app = handle_;
  parts.events = events_;
  parts.page_events = events_.get();
  parts.workers = workers_.get_executor();
  parts.blocking = blocking_.get_executor();
  parts.bulk = bulk_.get_executor();
  parts.out = &std::cout;
  parts.err = &std::cerr;
  parts.page_flush = page_flush_;
  auto wiring = app::wire_host(parts, registry_);
  if (!wiring) {
    std::cerr << wiring.error() << std::endl;
    return 1;
  }
  // Has to precede the router, which takes the operations by move. The widget is looked up per
  // call and may be null.
  add_drag_operations(wiring->operations, [this]() -> GtkWidget* {
    return window() != nullptr ? window()->web_view().widget() : nullptr;
  });
  auto router = std::make_shared<const bridge::Router>(wiring->dispatcher, std::move(wiring->operations),
                                                       grants::bridge_guard({"main", grants::Origin::Local}),
                                                       network_.get_executor());
  // Relies on wire_host having built the window through parts.windows; window() is null before
  // that.
  windows_->window()->web_view().set_router(router);

  deep_links_.handle_arguments(argv_);  // this start's own links

  if (auto started = test_bridge_->start(router, hub_); !started) {
    std::cerr << started.error() << std::endl;
    return 1;
  }

  page_flush_->set_wake([] { g_main_context_wakeup(nullptr); });
  const int code = process_.run();
  // The page's calls are answered on this loop, so it keeps running while the page writes its lists.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  (void)page_flush_->flush_before_exit(*events_, app::kPageFlushLimit,
                                       [] { g_main_context_iteration(nullptr, TRUE); });
  // The timer kept each blocking iteration above to about 20 ms, so flush_before_exit regained
  // control even when the page sent nothing.
  g_source_remove(tick);
  return finish(code, true);
}

}  // namespace tessora::desktop
