// The bridge router's permission check for the window `main` showing its own pages: every "shell.*" call
// goes through `check_permission` before the router looks the name up, so a refused name runs nothing.
#pragma once

#include "shell/bridge/router.hpp"
#include "shell/grants/permission.hpp"

namespace tessora::shell::grants {

[[nodiscard]] bridge::OperationGuard bridge_guard(Caller caller = {});

}  // namespace tessora::shell::grants
