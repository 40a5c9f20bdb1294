/*
 * Passes the request to the application handle; a refusal reaches the log, not the caller.
 */
#include "commands/dev.hpp"

#include "support/log.hpp"

namespace tessora::commands {

CommandReply open_devtools(const support::AppHandle& app) {
  if (!app.open_devtools(kMainWindowLabel)) log::error("sync_lib::commands::dev", "window 'main' not found");
  return CommandReply::null();
}

}  // namespace tessora::commands
