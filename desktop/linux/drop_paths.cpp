/*
 * Converts the data of a file drop in two independent steps: one function extracts local paths
 * from a URI list, the other writes a drag phase, its paths and the pointer position as JSON text.
 */
#include "linux/drop_paths.hpp"

#include <glib.h>

#include <cmath>

#include "support/json.hpp"

namespace tessora::desktop {

namespace {

std::string_view phase_name(DropPhase phase) {
  switch (phase) {
    case DropPhase::Enter:
      return "enter";
    case DropPhase::Over:
      return "over";
    case DropPhase::Leave:
      return "leave";
    case DropPhase::Drop:
      return "drop";
  }
  // Reached only by a value outside the enumerators.
  return "drop";
}

// JSON has no NaN or infinity, so these become 0. The GLib conversion writes a dot in every
// locale, where printf could give "12,5".
std::string number(double v) {
  if (!std::isfinite(v)) return "0";
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_dtostr(buffer, sizeof buffer, v);
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    // Advances before the line is examined, so the `continue` below cannot loop forever; a last
    // line without a newline ends the list.
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // GLib needs a terminated string, which a view into the list is not.
    const std::string uri(line);
    // Only file URIs of this machine; g_filename_from_uri refuses other hosts and bad escapes.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    // A name that is not UTF-8 cannot travel as JSON text; it is skipped rather than changed.
    if (path != nullptr && local && g_path_is_absolute(path) && g_utf8_validate(path, -1, nullptr)) {
      paths.emplace_back(path);
    }
    g_free(path);
    g_free(host);
  }
  return paths;
}

// With no paths, an Over at 12.5, 3 gives {"type":"over","paths":[],"position":{"x":12.5,"y":3}}.
std::string drop_payload(DropPhase phase, const std::vector<std::string>& paths, double x, double y) {
  std::string out = "{\"type\":" + json::quote(phase_name(phase)) + ",\"paths\":[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    out += json::quote(paths[i]);
  }
  out += "],\"position\":{\"x\":" + number(x) + ",\"y\":" + number(y) + "}}";
  return out;
}

}  // namespace tessora::desktop
