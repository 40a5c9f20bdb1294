// Exit handling: the run-event handler that, on an exit request, logs it, marks the running uploads Paused
// in `task_status` and asks the download engine to save its session and shut down, then lets the exit go on.
//
// Every engine step has a time limit: the handler waits at most `ExitLimits::engine` for the engine's
// operation (the lock included), so an engine that accepts connections but never answers cannot hold the
// exit. The operation itself may still be running on the engine's executor when the handler returns; the
// process ends anyway. Log target "sync_lib".
//
// Thread safety: called on the main thread (the event loop's); blocks it until the clean-up is done.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "shell/state/app_state.hpp"

namespace tessora::shell::app {

struct ExitLimits {
  std::chrono::milliseconds engine{7000};  // lock wait + session save + shutdown request, together
  // Then for the engine's processes to end by themselves. aria2c watching its owner process takes seconds
  // to end after the shutdown request; SIGTERM, its other graceful end, takes a fraction of one.
  std::chrono::milliseconds engine_end{1000};
  std::chrono::milliseconds stop_grace{3000};  // after SIGTERM (the engine saves its session), and SIGKILL
};

// A run event of the event loop; only the exit request is acted on.
struct RunEvent {
  enum class Kind { ExitRequested, Other } kind = Kind::Other;
  std::optional<int> code;  // of an exit request
};

// The shutdown pass (a failure logged at ERROR), then Aria2Client::shutdown without force under the engine
// lock, waited for at most `limits.engine` (WARN when the limit passes). Its returned error is dropped.
// Then, when the engine took the request, waits up to `limits.engine_end` for its processes to end, so the
// engine's port is free when the program has gone; one still running (INFO), or one that did not take the
// request (WARN: not listening yet, not answering), is stopped (SIGTERM, then SIGKILL).
void shutdown_cleanup_block(const state::AppState& state, ExitLimits limits = {});

// INFO "exit requested, code: Some(<code>)" / "None"; the clean-up when AppState is registered (skipped
// otherwise); then `flush_logs` when given. Other events: nothing.
void on_exit_requested(const state::ShellState& registry, const RunEvent& event, ExitLimits limits = {},
                       const std::function<void()>& flush_logs = {});

}  // namespace tessora::shell::app
