// The updater on the bridge:
//   shell.updater.check              {} -> {"version","date","body","installable"} or null (nothing newer);
//                                     installable false: the package manager updates this installation
//   shell.updater.download           {} -> null once the package is downloaded and verified; meanwhile the
//                                     event "updater://progress" {"downloaded": bytes, "total": bytes|null}
//   shell.updater.install            {} -> null once the downloaded package replaced the program
//   shell.updater.downloadAndInstall {} -> both in one call
// Failures answer 400 with the updater's text as a JSON string. The restart that runs the new program is
// "shell.app.restart" (the process control's normal exit, then the program's file executed again).
//
// Handlers block their thread for the whole request (a download may take minutes); they are safe on any
// thread.
#pragma once

#include <memory>

#include "shell/bridge/message.hpp"
#include "shell/platform/platform.hpp"
#include "shell/updater/updater.hpp"

namespace tessora::shell::updater {

inline constexpr std::string_view kProgressEvent = "updater://progress";

// REQUIRES: `events` outlives the table. A null `updater` (not configured) makes every operation fail with
// "updater not available".
void add_updater_operations(bridge::OperationTable& table, std::shared_ptr<Updater> updater,
                            platform::WebView& events);

// The JSON payload of one progress event.
[[nodiscard]] std::string progress_json(const Progress& progress);

}  // namespace tessora::shell::updater
