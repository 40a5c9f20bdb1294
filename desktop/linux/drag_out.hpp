// Dragging local files out of the window: the operation `shell.drag.startDrag` {items: [absolute paths],
// icon: absolute path of a PNG} -> null.
//
// Every item must be an absolute path without a NUL byte that exists; the icon an absolute path without a
// NUL byte. The drag starts from the source widget (the main window's web view) on the main thread with
// the target text/uri-list (the items' file:// URIs) and the icon as the drag picture (GTK's default one
// when it cannot be read). It can start only while a pointer button is down (the page asks from its own
// drag start), otherwise it fails with `kNoButtonDown`.
//
// Thread safety: the operation runs on any thread and carries the drag to the main thread;
// `start_file_drag` is main-thread only.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge/message.hpp"

namespace tessora::desktop {

inline constexpr std::string_view kNoButtonDown = "no pointer button is down, so no drag can start";

struct DragRequest {
  std::vector<std::filesystem::path> items;
  std::filesystem::path icon;
};

// The checked arguments of the operation (JSON text), or the failure text.
[[nodiscard]] std::expected<DragRequest, std::string> read_drag_request(std::string_view arguments);

// Starts the drag from `source`. Main thread only.
[[nodiscard]] std::expected<void, std::string> start_file_drag(GtkWidget* source, const DragRequest& request);

// Registers `shell.drag.startDrag`; `source` answers the web view (null before the window exists) and is
// called on the main thread.
void add_drag_operations(shell::bridge::OperationTable& table, std::function<GtkWidget*()> source);

}  // namespace tessora::desktop
