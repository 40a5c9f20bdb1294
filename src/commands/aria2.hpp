// The four download-engine commands: "start_aria2", "is_healthy_aria2", "switch_aria2_profile" and
// "force_shutdown_aria2", as plain functions for the command dispatcher.
//
// Each logs its own line (where it has one) before it waits for the engine lock, does its work under the lock
// of the EngineState and answers exactly once through `done`, on the engine's executor: JSON null, true or
// false on success, or a JSON string with the error's display text on failure. Nothing is kept between calls.
// Log target "sync_lib::commands::aria2".
//
// Thread safety: every function may be called from any thread; none of them blocks its caller on the lock
// ("switch_aria2_profile" creates the target session file on the caller's thread first).
#pragma once

#include <functional>
#include <string>

#include "aria2/engine_state.hpp"
#include "support/app_handle.hpp"

namespace tessora::commands {

// A command's answer: `ok` false for a failure; `json` is the reply body ("null", "true", "\"text\"").
struct EngineReply {
  bool ok = false;
  std::string json;
};
using EngineReplyHandler = std::function<void(EngineReply)>;

// INFO "Starting aria2c"; starts one more engine process on the client's current session file.
// REQUIRES: `app` outlives the call (the shell's handle lives for the process).
void start_aria2(aria2::EngineState& state, const support::AppHandle& app, EngineReplyHandler done);

// true when the engine answers, false when it does not.
void is_healthy_aria2(aria2::EngineState& state, EngineReplyHandler done);

// Derives (and creates) the session file of `org_id` before taking the lock, then moves the engine there.
// An invalid id is refused before any file or lock is touched. REQUIRES: `app` outlives the call.
void switch_aria2_profile(const support::AppHandle& app, aria2::EngineState& state, std::string org_id,
                          EngineReplyHandler done);

// INFO "Force shutting down aria2c"; saves the session, sends the forced shutdown and stops our engine
// processes. Fails only when the session save could not be sent or its reply was not JSON.
void force_shutdown_aria2(aria2::EngineState& state, EngineReplyHandler done);

}  // namespace tessora::commands
