// The download engine on the bridge: "shell.engine.rpcSecret", the RPC secret of this run, which the
// interface's own engine connection needs. The secret is answered, never logged.
//
// Handlers are safe on any thread (the secret is fixed for the life of the engine state).
#pragma once

#include <memory>

#include "aria2/engine_state.hpp"
#include "shell/bridge/message.hpp"

namespace tessora::shell::ops {

// Adds "shell.engine.rpcSecret"; it answers the failure "download engine not available" while `engine`
// is null.
void add_engine_operations(bridge::OperationTable& table, std::shared_ptr<const aria2::EngineState> engine);

}  // namespace tessora::shell::ops
