// The window "main": a GtkWindow holding the interface's web view, with the default window icon of the
// embedded interface. Closing it goes through `app::on_main_window_event` (it hides); files dragged onto
// it raise "window://drag-drop" instead of reaching the page.
//
// A window that cannot be built, or a missing default icon, ends the process (nothing can run without
// them).
//
// Thread safety: the factory's `build` on the main thread; the window's methods from any thread (they run
// on the main thread).
#pragma once

#include <gtk/gtk.h>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "linux/app_web_view.hpp"
#include "shell/assets/interface_assets.hpp"
#include "shell/platform/platform.hpp"

namespace tessora::desktop {

class MainWindow;

struct MainWindowDeps {
  const shell::assets::InterfaceAssets* assets = nullptr;  // REQUIRED
  shell::platform::Opener* opener = nullptr;               // REQUIRED: links leaving the interface
  asio::any_io_executor ipc_workers;                       // REQUIRED: where bridge calls run
  shell::platform::WebView* drop_events = nullptr;         // where drops are raised; null: the view itself
  WebViewOptions view;
  std::function<void(MainWindow&)> on_built;
  std::function<void()> on_loaded;  // each time the view finished loading an interface page  // called once
                                    // the window is built, before it loads
};

class MainWindow final : public shell::platform::Window {
 public:
  // REQUIRES: main thread.
  MainWindow(const shell::platform::WindowSpec& spec, MainWindowDeps deps);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show() override;
  void show_and_focus() override;
  void note_hand_over() override;
  void hide() override;
  void start_dragging() override;
  void open_devtools() override;

  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
  [[nodiscard]] AppWebView& web_view() { return *view_; }

  struct Drop;
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };

 private:
  GtkWindow* window_ = nullptr;
  std::unique_ptr<AppWebView> view_;
  std::unique_ptr<Drop> drop_;
  Press last_press_;
  guint32 hand_over_time_ = 0;  // X server time of the last hand-over not yet shown; 0: none
  std::function<void()> on_loaded_;
};

class MainWindowFactory final : public shell::platform::WindowFactory {
 public:
  explicit MainWindowFactory(MainWindowDeps deps) : deps_(std::move(deps)) {}

  // Builds, loads and shows the window (once; a second call answers the same window).
  [[nodiscard]] shell::platform::Window& build(const shell::platform::WindowSpec& spec) override;
  // The window once built, else null. Main thread.
  [[nodiscard]] MainWindow* window() const { return window_.get(); }

 private:
  MainWindowDeps deps_;
  std::unique_ptr<MainWindow> window_;
};

// The window icon of `assets` as a new pixbuf over its pixels (the caller unrefs it); null when it has none
// or it is malformed.
[[nodiscard]] GdkPixbuf* window_icon_pixbuf(const shell::assets::InterfaceAssets& assets);

// Sets the default window icon from `assets`; false when it has none or it is malformed.
[[nodiscard]] bool set_default_icon(const shell::assets::InterfaceAssets& assets);

}  // namespace tessora::desktop
