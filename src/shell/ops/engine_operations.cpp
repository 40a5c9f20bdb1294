/*
 * Registers a handler that shares ownership of the engine state and asks it for the secret on each
 * call, so nothing is cached here.
 */
#include "shell/ops/engine_operations.hpp"

#include "shell/ops/args.hpp"
#include "support/json.hpp"

namespace tessora::shell::ops {

void add_engine_operations(bridge::OperationTable& table, std::shared_ptr<const aria2::EngineState> engine) {
  table["shell.engine.rpcSecret"] = [engine = std::move(engine)](const bridge::Request&) {
    if (!engine) return failure("download engine not available");
    return json_reply(json::quote(engine->rpc_secret()));
  };
}

}  // namespace tessora::shell::ops
