// The developer command "open_devtools": asks the shell, through the application handle, to open the
// developer tools of the main window's web view.
//
// Owns nothing; never touches a window itself (the shell does, on its own thread). Log target
// "sync_lib::commands::dev".
//
// Thread safety: callable from any thread.
#pragma once

#include "commands/frame.hpp"
#include "support/app_handle.hpp"

namespace tessora::commands {

// Label of the program's one web-view window.
inline constexpr std::string_view kMainWindowLabel = "main";

// Answers null in every case; a missing "main" window logs ERROR "window 'main' not found".
[[nodiscard]] CommandReply open_devtools(const support::AppHandle& app);

}  // namespace tessora::commands
