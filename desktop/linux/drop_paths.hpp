// Files dragged onto the window: the paths of a "text/uri-list" and the "window://drag-drop" payload.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessora::desktop {

inline constexpr std::string_view kDragDropEvent = "window://drag-drop";

// The absolute local paths of the "file:" URIs of a uri-list (RFC 2483: one URI a line, CRLF or LF, lines
// starting with "#" are comments), in order. Other URIs, lines that are no valid file URI and names that are
// not UTF-8 are skipped.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

enum class DropPhase { Enter, Over, Leave, Drop };

// {"type": "enter"|"over"|"leave"|"drop", "paths": [...], "position": {"x": x, "y": y}} as JSON text.
[[nodiscard]] std::string drop_payload(DropPhase phase, const std::vector<std::string>& paths, double x,
                                       double y);

}  // namespace tessora::desktop
