// The top of the program: `run` makes every log record before the set-up hook's logging reach no output,
// registers the sixteen shell components in their fixed order, then the command dispatcher, the
// window-event handler and the set-up hook; builds the application context on a
// thread with an 8 MiB stack (exit code 101 when that fails); builds the application (the SQL component
// migrates "tasks.db" in the data directory here) and runs the event loop, whose result is the exit code.
// Also the two small handlers it registers: `on_second_instance` and `on_main_window_event`.
//
// Owns the order; the components are the platform's (ShellBuilder).
//
// Thread safety: main thread only.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/platform.hpp"

namespace tessora::shell::app {

enum class Component {
  OsInfo,
  SingleInstance,
  PreventDefault,
  Updater,
  Shell,
  Process,
  Notification,
  Opener,
  DeepLink,
  Http,
  Store,
  Dialog,
  Fs,
  WebSocket,
  Drag,
  Sql,
};

// The sixteen components in registration order.
[[nodiscard]] std::span<const Component> shell_components();

// What `run` drives; the platform implements it (GTK program, window-less test host, tests).
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void register_component(Component component) = 0;
  // The dispatcher, then the window-event handler, then the set-up hook.
  virtual void register_handlers() = 0;
  // The application context (configuration, embedded interface, permissions); its failure text.
  [[nodiscard]] virtual std::expected<void, std::string> build_context() = 0;
  // Builds the application (component set-ups, the migration of "tasks.db"); its failure text.
  [[nodiscard]] virtual std::expected<void, std::string> build_application() = 0;
  // Runs the event loop (the set-up hook runs first); the process's exit code.
  [[nodiscard]] virtual int run_event_loop() = 0;
};

inline constexpr int kContextFailureExitCode = 101;

// Runs the whole program; returns its exit code. Context and build failures are written to `err`.
[[nodiscard]] int run(ShellBuilder& builder, std::ostream& err);

// "[\"a\", \"b\"]" with every `tessora-sync:` address's query values replaced by "<redacted>", so a
// one-time sign-in code never reaches standard output.
[[nodiscard]] std::string redacted_arguments(const std::vector<std::string>& argv);

// True when an argument is an address of the program's scheme (as the deep links take them).
[[nodiscard]] bool has_deep_link(const std::vector<std::string>& argv);

// Hands argv to the deep links (when present) and prints "a new app instance was opened with <argv> and the
// deep link event was already triggered" to `out`. When `window` is given and argv carries no deep link, the
// window is shown (un-hidden, raised) and focused first, with or without a tray host.
void on_second_instance(platform::DeepLinks* deep_links, const std::vector<std::string>& argv,
                        const std::string& cwd, std::ostream& out, platform::Window* window = nullptr);

enum class WindowEvent { CloseRequested, Other };

// A close request hides the window and answers true (the close is prevented); other events: false.
[[nodiscard]] bool on_main_window_event(platform::Window& window, WindowEvent event);

}  // namespace tessora::shell::app
