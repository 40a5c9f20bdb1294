/*
 * Wraps operations of the engine client as commands that answer through a callback. Each function
 * hands run_exclusive a closure that owns `done`, calls the client and turns the result into an
 * EngineReply. The helpers below give every command the same reply form.
 */
#include "commands/aria2.hpp"

#include <expected>
#include <utility>

#include "aria2/session_files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::commands {
namespace {

constexpr std::string_view kTarget = "sync_lib::commands::aria2";

EngineReply failure(const std::string& text) {
  // Quoting makes the plain error text a valid JSON string, as the reply body must be JSON in both
  // cases.
  return EngineReply{false, json::quote(text)};
}

EngineReply null_or_failure(const std::expected<void, std::string>& result) {
  return result ? EngineReply{true, "null"} : failure(result.error());
}

}  // namespace

void start_aria2(aria2::EngineState& state, const support::AppHandle& app, EngineReplyHandler done) {
  log::info(kTarget, "Starting aria2c");
  state.run_exclusive([&app, done = std::move(done)](aria2::Aria2Client& client) {
    done(null_or_failure(aria2::spawn_aria2_sidecar(client, app)));
  });
}

void is_healthy_aria2(aria2::EngineState& state, EngineReplyHandler done) {
  state.run_exclusive([done = std::move(done)](aria2::Aria2Client& client) {
    // Two levels: the outer result says whether the check could be made, the inner bool what it
    // found. A negative finding is still an ok reply with "false".
    auto healthy = client.health_check();
    done(healthy ? EngineReply{true, *healthy ? "true" : "false"} : failure(healthy.error()));
  });
}

void switch_aria2_profile(const support::AppHandle& app, aria2::EngineState& state, std::string org_id,
                          EngineReplyHandler done) {
  auto path = aria2::aria2_session_path(app, org_id);
  if (!path) {
    done(failure(path.error()));
    return;
  }
  // The path moves into the closure, but `app` is held by reference, so the handle must live until
  // the closure has run.
  state.run_exclusive([&app, path = std::move(*path), done = std::move(done)](aria2::Aria2Client& client) {
    done(null_or_failure(client.switch_profile(app, path)));
  });
}

void force_shutdown_aria2(aria2::EngineState& state, EngineReplyHandler done) {
  log::info(kTarget, "Force shutting down aria2c");
  state.run_exclusive(
      [done = std::move(done)](aria2::Aria2Client& client) { done(null_or_failure(client.shutdown(true))); });
}

}  // namespace tessora::commands
