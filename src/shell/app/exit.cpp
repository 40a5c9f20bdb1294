/*
 * Runs the exit work on the calling thread. The handler lets only an exit request through, cleans
 * up when the registry holds an AppState and flushes the logs last, so the lines written by the
 * clean-up are included. The clean-up deals with the database before the engine, then spends up to
 * three limits in turn: the shutdown request, the processes' own end and the stop of those left.
 */
#include "shell/app/exit.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "upload/store/database/query_helpers.hpp"

namespace tessora::shell::app {

namespace {
constexpr std::string_view kTarget = "sync_lib";
}

void shutdown_cleanup_block(const state::AppState& state, ExitLimits limits) {
  upload::database::run_shutdown_cleanup(state.db_pool);
  if (!state.aria2_client) return;
  // Shared ownership keeps the promise alive for an operation that runs after this function has
  // timed out and returned.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  state.aria2_client->run_exclusive([done](aria2::Aria2Client& client) {
    // Its error is dropped; whether the engine took the request decides the wait below.
    done->set_value(client.shutdown(false).has_value());
  });
  bool asked = false;
  if (finished.wait_for(limits.engine) != std::future_status::ready) {
    log::warn(kTarget, "aria2c did not finish its shutdown within {}; exiting without waiting for it",
              support::debug_duration(limits.engine));
  } else {
    asked = finished.get();
  }
  // The engine ends by itself after a shutdown it took; one that did not take it is stopped at once.
  const auto deadline =
      std::chrono::steady_clock::now() + (asked ? limits.engine_end : std::chrono::milliseconds(0));
  // One deadline covers the processes together: with 1000 ms in all, a first process that takes
  // 700 ms leaves about 300 ms for the next.
  for (const auto& engine : state.aria2_client->processes()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline `left` is negative, so it is raised to 0.
    if (engine->wait_for_exit(std::max(left, std::chrono::milliseconds(0)))) continue;
    if (asked) {
      log::info(kTarget, "aria2c (pid {}) is still running {} after the shutdown; stopping it", engine->pid(),
                support::debug_duration(limits.engine_end));
    } else {
      log::warn(kTarget, "aria2c (pid {}) did not take the shutdown request; stopping it", engine->pid());
    }
    if (auto stopped = engine->stop(limits.stop_grace); !stopped) log::warn(kTarget, "{}", stopped.error());
  }
}

void on_exit_requested(const state::ShellState& registry, const RunEvent& event, ExitLimits limits,
                       const std::function<void()>& flush_logs) {
  if (event.kind != RunEvent::Kind::ExitRequested) return;
  log::info(kTarget, "exit requested, code: {}", support::debug_optional(event.code));
  if (auto app_state = registry.app_state()) shutdown_cleanup_block(*app_state, limits);
  if (flush_logs) flush_logs();
}

}  // namespace tessora::shell::app
