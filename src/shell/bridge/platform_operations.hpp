// The shell operations that are thin wrappers over platform parts: shell.dialog.open, shell.opener.openUrl
// and revealItemInDir, shell.app.show and restart, shell.window.startDragging, shell.notification.*.
//
// Argument checks: openUrl takes http and https addresses only; revealItemInDir an absolute path without a
// NUL byte. Failures answer 400 with a JSON string.
//
// Thread safety: handlers may run on any thread; the platform parts carry the work to their own thread.
#pragma once

#include <functional>

#include "shell/bridge/message.hpp"
#include "shell/platform/platform.hpp"

namespace tessora::shell::bridge {

struct PlatformParts {
  platform::Dialogs* dialogs = nullptr;              // REQUIRED, outlives the table
  platform::Opener* opener = nullptr;                // REQUIRED
  platform::ProcessControl* process = nullptr;       // REQUIRED
  platform::Notifications* notifications = nullptr;  // REQUIRED
  std::function<platform::Window*()> window;         // the window "main"; null before set-up built it
};

void add_platform_operations(OperationTable& table, PlatformParts parts);

// True for an absolute http:// or https:// address (scheme in any letter case) without control characters.
[[nodiscard]] bool is_web_address(std::string_view url);

}  // namespace tessora::shell::bridge
