/*
 * Registers two bridge operations with fixed answers: each text is quoted as JSON once, at
 * registration, and the handler keeps its own copy.
 */
#include "shell/ops/app_identity_operations.hpp"

#include "shell/ops/args.hpp"
#include "support/json.hpp"

namespace tessora::shell::ops {

void add_app_identity_operations(bridge::OperationTable& table, AppIdentity identity) {
  table["shell.app.name"] = [name = json::quote(identity.name)](const bridge::Request&) {
    return json_reply(name);
  };
  table["shell.app.version"] = [version = json::quote(identity.version)](const bridge::Request&) {
    return json_reply(version);
  };
}

}  // namespace tessora::shell::ops
