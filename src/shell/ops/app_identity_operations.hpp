// The application's identity on the bridge: "shell.app.name" and "shell.app.version", answered as texts
// from the identity given at construction (by default the product's: "Tessora", "0.3.9").
//
// Handlers are safe on any thread.
#pragma once

#include <string>

#include "shell/bridge/message.hpp"

namespace tessora::shell::ops {

struct AppIdentity {
  std::string name = "Tessora";
  std::string version = "0.3.9";
};

// Adds "shell.app.name" and "shell.app.version". REQUIRES: both texts are valid UTF-8.
void add_app_identity_operations(bridge::OperationTable& table, AppIdentity identity = {});

}  // namespace tessora::shell::ops
