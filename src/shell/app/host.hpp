// The wiring every host of the shell logic shares (the GTK program and the window-less test host): the
// set-up hook with its facilities, then the command dispatcher with its services and the table of shell
// operations, all over the platform parts the host gives. The host then puts a transport in front of the
// router (the window's IPC scheme, the test bridge) and runs its loop.
//
// Owns only the order of the wiring; the facilities belong to the host and must outlive the result.
//
// Thread safety: main thread only (it runs the set-up hook).
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdio>
#include <expected>
#include <memory>
#include <ostream>
#include <string>

#include "commands/dispatcher.hpp"
#include "shell/app/app_handle.hpp"
#include "shell/app/page_flush.hpp"
#include "shell/app/setup.hpp"
#include "shell/bridge/message.hpp"
#include "shell/platform/platform.hpp"
#include "shell/state/app_state.hpp"
#include "upload/store/event_sink.hpp"

namespace tessora::shell::app {

struct HostParts {
  platform::WindowFactory* windows = nullptr;        // REQUIRED
  const platform::Paths* paths = nullptr;            // REQUIRED
  platform::Tray* tray = nullptr;                    // REQUIRED
  platform::Dialogs* dialogs = nullptr;              // REQUIRED
  platform::Opener* opener = nullptr;                // REQUIRED
  platform::ProcessControl* process = nullptr;       // REQUIRED
  platform::Notifications* notifications = nullptr;  // REQUIRED
  std::shared_ptr<ShellAppHandle> app;               // REQUIRED: over the same paths
  std::shared_ptr<upload::EventSink> events;         // REQUIRED: the interface's "upload-event" channel
  platform::WebView* page_events = nullptr;          // REQUIRED: the page's other events (updater progress)
  asio::any_io_executor workers;                     // REQUIRED
  asio::any_io_executor blocking;                    // REQUIRED
  asio::any_io_executor bulk;                        // the file commands (unset: `blocking`)
  std::ostream* out = nullptr;                       // REQUIRED: standard output
  std::ostream* err = nullptr;                       // REQUIRED: standard error (updater not configured)
  std::FILE* log_console = stdout;                   // where the log's console lines go
  std::shared_ptr<PageFlush> page_flush;             // the page's write before the exit; none: not offered
};

struct HostWiring {
  SetupResult setup;
  std::shared_ptr<const commands::Dispatcher> dispatcher;
  bridge::OperationTable operations;
};

// The SQL component's set-up: migration 1 on "tasks.db" in the data directory, the file the core opens. A
// file too damaged to migrate is left for the set-up's opening, which keeps it aside.
[[nodiscard]] std::expected<void, std::string> migrate_task_database(const platform::Paths& paths);

// Runs the set-up hook, then builds the dispatcher and the operations. A set-up failure answers
// "Failed to setup app: <text>"; the other failures their own text.
[[nodiscard]] std::expected<HostWiring, std::string> wire_host(const HostParts& parts,
                                                               state::ShellState& registry);

}  // namespace tessora::shell::app
