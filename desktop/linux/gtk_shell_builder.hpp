// The GTK program's ShellBuilder: the platform parts (window with the web view, status tray, process
// control with the signals, opener, dialogs, notifications, deep links, dragging files out) wired with the
// shell logic exactly as every host wires it (app::wire_host), the router put behind the window's IPC scheme,
// and the GTK main loop as the event loop. On an exit request the exit handler runs after the loop ended, on
// a thread of its own, while the main thread keeps iterating the context so that work handed to it (events,
// bridge replies) still runs on it.
//
// Test-hook builds also serve the test bridge when TESSORA_TEST_BRIDGE_PORT and TESSORA_TEST_BRIDGE_TOKEN
// are set, and honour "--automation" (the view driven by WebDriver).
//
// Thread safety: main thread only.
#pragma once

#include <asio/thread_pool.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/dialogs.hpp"
#include "linux/main_window.hpp"
#include "linux/notifications.hpp"
#include "linux/opener.hpp"
#include "linux/process_control.hpp"
#include "linux/tray/status_tray.hpp"
#include "shell/app/app_handle.hpp"
#include "shell/app/page_flush.hpp"
#include "shell/app/run.hpp"
#include "shell/bridge/event_hub.hpp"
#include "shell/deeplink/scheme_deep_links.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/platform/headless.hpp"
#include "shell/state/app_state.hpp"
#include "upload/store/event_sink.hpp"

namespace tessora::desktop {

// The shell's events: to the window's page, and to the test bridge's streams.
class WindowEvents final : public upload::EventSink, public shell::platform::WebView {
 public:
  explicit WindowEvents(std::shared_ptr<shell::bridge::EventHub> hub) : hub_(std::move(hub)) {}
  // REQUIRES: the view outlives this object.
  void attach(shell::platform::WebView* view);
  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event,
                                                      const std::string& payload_json) override;

 private:
  std::shared_ptr<shell::bridge::EventHub> hub_;
  std::mutex mutex_;
  shell::platform::WebView* view_ = nullptr;
};

// A tray whose every call runs on the main thread (the language command calls set_menu from a worker).
class MainThreadTray final : public shell::platform::Tray {
 public:
  // REQUIRES: `tray` outlives this object.
  explicit MainThreadTray(shell::platform::Tray& tray) : tray_(tray) {}
  [[nodiscard]] std::expected<void, std::string> build(std::string_view quit_label) override;
  [[nodiscard]] bool exists() const override;
  [[nodiscard]] std::expected<void, std::string> set_menu(std::string_view quit_label) override;
  [[nodiscard]] bool host_present() const override;

 private:
  shell::platform::Tray& tray_;
};

class OptionalTestBridge;

class GtkShellBuilder final : public shell::app::ShellBuilder {
 public:
  // `argv`: the program's arguments, the program path first.
  explicit GtkShellBuilder(std::vector<std::string> argv);
  ~GtkShellBuilder() override;

  void register_component(shell::app::Component component) override;
  void register_handlers() override {}
  [[nodiscard]] std::expected<void, std::string> build_context() override { return {}; }
  [[nodiscard]] std::expected<void, std::string> build_application() override;
  [[nodiscard]] int run_event_loop() override;

  // A later start of the program handed over its arguments (main thread).
  void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);

  // The normal exit with `code`: the exit handler on a thread of its own while this thread iterates the
  // context (when `iterate`) or waits. A call made while an exit runs (the display lost during it) waits for
  // that one. Answers the code of the exit that ran. Main thread.
  int finish(int code, bool iterate);
  // The display went away: the normal exit without iterating (no GTK call can work now), then the end of
  // the process with kDisplayLostExitCode (or the code of an exit already running).
  [[noreturn]] void exit_after_display_loss();

  [[nodiscard]] bool restart_requested() const { return process_.restart_requested(); }
  [[nodiscard]] LoopProcessControl& process() { return process_; }
  [[nodiscard]] const shell::platform::Paths& paths() const { return paths_; }
  // The window once set-up built it, else null.
  [[nodiscard]] MainWindow* window() const { return windows_->window(); }

 private:
  std::vector<std::string> argv_;
  std::vector<shell::app::Component> components_;
  shell::dirs::XdgPaths paths_;
  shell::platform::SearchingSpawner spawner_;
  std::shared_ptr<shell::app::ShellAppHandle> handle_ =
      std::make_shared<shell::app::ShellAppHandle>(paths_, spawner_);
  DesktopOpener opener_;
  LoopProcessControl process_;
  std::unique_ptr<StatusTray> status_tray_;
  std::unique_ptr<MainThreadTray> tray_;
  GtkDialogs dialogs_{
      [this]() -> GtkWindow* { return window() != nullptr ? window()->gtk_window() : nullptr; }};
  LibnotifyNotifications notifications_;
  std::shared_ptr<shell::bridge::EventHub> hub_ = std::make_shared<shell::bridge::EventHub>();
  std::shared_ptr<WindowEvents> events_ = std::make_shared<WindowEvents>(hub_);
  std::shared_ptr<shell::app::PageFlush> page_flush_ = std::make_shared<shell::app::PageFlush>();
  shell::deeplink::SchemeDeepLinks deep_links_{*events_};
  asio::thread_pool workers_{4};
  asio::thread_pool blocking_{48};
  asio::thread_pool bulk_{8};     // file commands
  asio::thread_pool network_{8};  // the page's fetches, so hung ones hold nothing else
  std::unique_ptr<MainWindowFactory> windows_;
  shell::state::ShellState registry_;
  std::unique_ptr<OptionalTestBridge> test_bridge_;
  std::mutex exit_mutex_;
  std::optional<std::shared_future<int>> exit_done_;
};

}  // namespace tessora::desktop
