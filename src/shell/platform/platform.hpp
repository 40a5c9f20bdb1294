// The platform facilities the shell logic uses, each a small interface: window, web view, tray, dialogs,
// notifications, opener, process control, single-instance guard, deep links, paths, secret box and spawner.
//
// The GTK program implements them on its main thread; `headless.hpp` has the window-less ones of the test
// host; tests write fakes. Nothing here includes a toolkit header.
//
// Thread safety: unless a method says otherwise, implementations may be called from any thread and carry the
// work over to the thread that owns the facility themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::shell::platform {

// The window "main" with the interface's web view.
struct WindowSpec {
  std::string label = "main";
  std::string entry_page = "index.html";  // shown at the interface's root address "/"
  std::string title = "Tessora";
  int width = 1024;  // inner size, logical pixels
  int height = 670;
  int min_width = 1024;
  int min_height = 670;
};

class Window {
 public:
  virtual ~Window() = default;
  // Shows the window (visible, not focused, not restored from minimised).
  virtual void show() = 0;
  // Shows, un-minimises and focuses the window.
  virtual void show_and_focus() = 0;
  // A later start handed this run a link (the browser's sign-in): the moment is kept, so the next
  // show_and_focus asks the window manager with it, which raises the window over the browser.
  virtual void note_hand_over() {}
  virtual void hide() = 0;
  // Starts a pointer move of the window (drag regions).
  virtual void start_dragging() = 0;
  virtual void open_devtools() = 0;
};

// Builds the one window. A failure is fatal to start-up, so this returns the window or aborts the process.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  [[nodiscard]] virtual Window& build(const WindowSpec& spec) = 0;
};

// The web view's event channel: window.__tessoraIpc.emit(event, payload), the payload a JSON value.
class WebView {
 public:
  virtual ~WebView() = default;
  // Hands the event to the page; success means accepted, not handled.
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                              const std::string& payload_json) = 0;
};

// The tray icon "tray" with its one-item menu.
class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon (tooltip "Tessora") with a menu of one item "quit" labelled `quit_label`.
  [[nodiscard]] virtual std::expected<void, std::string> build(std::string_view quit_label) = 0;
  // True once build() succeeded.
  [[nodiscard]] virtual bool exists() const = 0;
  // Replaces the menu with one whose item "quit" reads `quit_label`; on failure the old menu stays.
  [[nodiscard]] virtual std::expected<void, std::string> set_menu(std::string_view quit_label) = 0;
  // True when something on the session can show the icon now (a tray host). Without one the user has no
  // way back to a hidden window. Platforms that cannot tell answer true.
  [[nodiscard]] virtual bool host_present() const { return true; }
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::vector<DialogFilter> filters;
  std::filesystem::path default_path;          // absolute folder to open at; empty: the dialog's own
  std::optional<bool> can_create_directories;  // none: the dialog's own default
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks the calling worker until the user chose: the absolute paths, or none when cancelled.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) = 0;
};

enum class NotificationPermission { Granted, Denied, Default };

class Notifications {
 public:
  virtual ~Notifications() = default;
  [[nodiscard]] virtual bool permission_granted() = 0;
  [[nodiscard]] virtual NotificationPermission request_permission() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> send(std::string_view title,
                                                              std::string_view body) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an http or https address in the system browser. REQUIRES: the caller checked the scheme.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Shows the item in the file manager. REQUIRES: an absolute path.
  [[nodiscard]] virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
};

// Process control: asks the event loop to end (through the exit handler) or to restart the program.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void request_exit(int code) = 0;
  virtual void restart() = 0;
};

// Called in the running instance with the new instance's argument list and working directory.
using SecondInstanceCallback =
    std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;

class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
  // True when this process is the first instance (the callback then receives later starts); false when
  // another one runs and got this process's arguments, so this process ends.
  [[nodiscard]] virtual bool acquire(const std::vector<std::string>& argv,
                                     SecondInstanceCallback callback) = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Raises the deep-link event for every argument that is an address of the program's scheme.
  virtual void handle_arguments(const std::vector<std::string>& argv) = 0;
};

// The per-user directories. Each look-up gives the path (it may not exist yet) or the look-up's error text.
class Paths {
 public:
  virtual ~Paths() = default;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> download_dir() const = 0;
};

// Seals texts with the per-user key ("v1:" + Base64 of AES-256-GCM).
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  [[nodiscard]] virtual std::expected<std::string, std::string> protect(std::string_view text) = 0;
  // A text not in sealed form is answered unchanged.
  [[nodiscard]] virtual std::expected<std::string, std::string> unprotect(std::string_view text) = 0;
};

// Where the external programs shipped with the application are ("aria2c").
class Spawner {
 public:
  virtual ~Spawner() = default;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> program_path(
      std::string_view name) const = 0;
};

// The system's locale as a language tag ("zh-CN"), or none.
using LocaleQuery = std::function<std::optional<std::string>()>;

}  // namespace tessora::shell::platform
