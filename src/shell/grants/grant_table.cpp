/*
 * Answers which component operations a window may call, from a table fixed in the source. The
 * table is built and sorted on first use and only read afterwards; find_grants searches it by
 * halving, and matching_grants filters the found entry by page origin and then by window label.
 * Both return pointers into that one table, so callers do not free them. Scopes are kept apart: a
 * grant carries at most a number, which scope_by_number turns into allow and deny lists, while
 * scope_by_component answers by component name.
 */
#include "shell/grants/grant_table.hpp"

#include <algorithm>
#include <array>

namespace tessora::shell::grants {
namespace {

// Static storage matters here: each grant below holds only a span over this array, not a copy of
// the label. A local array would leave the table pointing at dead memory.
constexpr std::array<std::string_view, 1> kMainWindow{"main"};
// One span serves all rows, so a pattern added to kMainWindow would widen every grant at once. To
// open a single operation to another window, give its row a span over its own static array.
const std::span<const std::string_view> kMain{kMainWindow};

// One grant an operation; scope numbers as in scope_by_number.
const std::vector<GrantEntry>& table() {
  // A function-local static is initialised once, on the first call, and the language makes
  // concurrent first callers wait until the lambda has finished.
  static const std::vector<GrantEntry> entries = [] {
    // A row is an identifier and its list of grants; a grant gives windows, origin and scope
    // number in that order. A second grant for an operation belongs inside its existing row: a
    // second row with the same identifier would be missed, since the search returns a single
    // entry. Identifiers are compared exactly, so "plugin:fs|read_dir" and "plugin:fs|readDir" are
    // different names.
    std::vector<GrantEntry> t{
        {"plugin:app|app_show", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:app|bundle_type", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:app|identifier", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:app|name", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:app|shell_version", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:app|version", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:deep-link|get_current", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:dialog|ask", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:dialog|confirm", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:dialog|message", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:dialog|open", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:dialog|save", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:drag|start_drag", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:event|emit", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:event|emit_to", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:event|listen", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:event|unlisten", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|copy_file", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|create", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|exists", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|fstat", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|ftruncate", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|lstat", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|mkdir", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|open", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read_dir", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read_file", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read_text_file", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read_text_file_lines", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|read_text_file_lines_next", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|remove", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|rename", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|seek", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|size", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|stat", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|truncate", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|unwatch", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|watch", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|write", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|write_file", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:fs|write_text_file", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:http|fetch", {{kMain, Origin::Local, 1}}},
        {"plugin:http|fetch_cancel", {{kMain, Origin::Local, 2}}},
        {"plugin:http|fetch_read_body", {{kMain, Origin::Local, 3}}},
        {"plugin:http|fetch_send", {{kMain, Origin::Local, 4}}},
        {"plugin:image|from_bytes", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:image|from_path", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:image|new", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:image|rgba", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:image|size", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|append", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|create_default", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|get", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|insert", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|is_checked", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|is_enabled", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|items", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|new", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|popup", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|prepend", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|remove", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|remove_at", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_accelerator", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_as_app_menu", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_as_help_menu_for_nsapp", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_as_window_menu", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_as_windows_menu_for_nsapp", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_checked", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_enabled", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_icon", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|set_text", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:menu|text", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|batch", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|cancel", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|check_permissions", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|create_channel", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|delete_channel", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|get_active", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|get_pending", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|is_permission_granted", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|list_channels", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|notify", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|permission_state", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|register_action_types", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|register_listener", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|remove_active", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|request_permission", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:notification|show", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:opener|open_path", {{kMain, Origin::Local, 5}}},
        {"plugin:opener|reveal_item_in_dir", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|arch", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|exe_extension", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|family", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|locale", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|os_type", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|platform", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:os|version", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|basename", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|dirname", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|extname", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|is_absolute", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|join", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|normalize", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|resolve", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:path|resolve_directory", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:prevent-default|keyboard", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:prevent-default|pointer", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:process|restart", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:resources|close", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:shell|open", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:sql|close", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:sql|execute", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:sql|load", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:sql|select", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|clear", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|delete", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|entries", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|get", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|get_store", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|has", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|keys", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|length", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|load", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|reload", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|reset", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|save", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|set", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:store|values", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|get_by_id", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|new", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|remove_by_id", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_icon", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_icon_as_template", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_menu", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_show_menu_on_left_click", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_temp_dir_path", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_title", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_tooltip", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:tray|set_visible", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:updater|check", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:updater|download", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:updater|download_and_install", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:updater|install", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:websocket|connect", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:websocket|send", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:webview|get_all_webviews", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:webview|internal_toggle_devtools", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:webview|webview_position", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:webview|webview_size", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|available_monitors", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|current_monitor", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|cursor_position", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|get_all_windows", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|inner_position", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|inner_size", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|internal_toggle_maximize", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_always_on_top", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_closable", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_decorated", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_enabled", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_focused", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_fullscreen", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_maximizable", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_maximized", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_minimizable", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_minimized", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_resizable", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|is_visible", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|monitor_from_point", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|outer_position", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|outer_size", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|primary_monitor", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|scale_factor", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|start_dragging", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|theme", {{kMain, Origin::Local, std::nullopt}}},
        {"plugin:window|title", {{kMain, Origin::Local, std::nullopt}}},
    };
    // The binary search in find_grants needs this byte order; sorting here lets the rows above be
    // written in any order. A name sorts ahead of its own extensions, so "plugin:fs|read" comes
    // before "plugin:fs|read_dir".
    std::sort(t.begin(), t.end(),
              [](const GrantEntry& a, const GrantEntry& b) { return a.identifier < b.identifier; });
    return t;
  }();
  // The vector is not changed after the build, so pointers to its entries and grants keep their
  // targets until static objects are destroyed at exit.
  return entries;
}

// Matches without recursion by remembering just the last '*' and retrying from it. Tracing "ma*n"
// against "main": 'm' and 'a' match, the star is noted at pattern index 2 with mark 2, 'n' fails
// against 'i', the star takes in 'i' and mark becomes 3, then 'n' matches and both texts end
// together. Bytes are compared as they are, so letter case counts.
bool glob(std::string_view p, std::string_view s) {
  // npos in star means that no '*' has been met yet; mark is the label position from which the
  // pattern after that star is being tried.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // The length test guards the index, because the pattern can run out first: "mai" against
    // "main" reaches 'n' with nothing left to compare and falls through to the refusal.
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star first stands for nothing: the pattern moves past it while si stays, so "m*ain"
      // matches "main" without a retry.
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, go back to just behind it and let it take in one more label
      // byte. Mark grows by one each time and cannot pass the label's end, so the loop finishes.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The label is used up here and leftover stars were skipped as empty runs. So "main*" accepts
  // "main", but "main?" stops at index 4 of 5 and fails, because '?' needs a byte of its own.
  return pi == p.size();
}

}  // namespace

std::span<const GrantEntry> grant_table() {
  return table();
}

const GrantEntry* find_grants(std::string_view identifier) {
  const auto& t = table();
  // lower_bound gives the first entry not less than the identifier, which need not equal it:
  // "plugin:fs|reads" lands on "plugin:fs|remove".
  const auto it =
      std::lower_bound(t.begin(), t.end(), identifier,
                       [](const GrantEntry& e, std::string_view id) { return e.identifier < id; });
  // end() must be ruled out before the entry is read; a text sorting after the last row, such as
  // "shell.app.name", lands there. The equality test then turns a near miss into nullptr.
  if (it == t.end() || it->identifier != identifier) return nullptr;
  return &*it;
}

std::optional<Scope> scope_by_number(int number) {
  // The table uses 1 to 4 in its four plugin:http rows, and all of them get the same two url
  // patterns. The trailing {} is the empty deny list. The views point at string literals, so a
  // returned Scope does not depend on the table.
  if (number >= 1 && number <= 4) return Scope{{R"({"url":"https://**"})", R"({"url":"http://**"})"}, {}};
  // Used by the "plugin:opener|open_path" row; the entry is a JSON object with a path key, unlike
  // the bare JSON string of the "fs" scope below.
  if (number == 5) return Scope{{R"({"path":"**/*"})"}, {}};
  // Zero, negative numbers and 6 upwards end here. A new number used in the table needs its own
  // case above, or its look-up yields nullopt.
  return std::nullopt;
}

// The plugin:fs rows carry no scope number, so their patterns are found by component instead. The
// bare name is expected: "fs" is found, "plugin:fs" is not.
std::optional<Scope> scope_by_component(std::string_view component) {
  if (component == "fs") return Scope{{R"("**/*")"}, {}};
  return std::nullopt;
}

// Makes the file-local matcher available to permission.cpp, so both test labels by the same rules.
// Both parameters are string views, so a call with pattern and label swapped would still compile.
bool label_matches(std::string_view pattern, std::string_view label) {
  return glob(pattern, label);
}

// For "plugin:http|fetch", window "main" and Origin::Local the result is one grant with scope 1;
// with Origin::Remote, or with window "other", it is empty. The scope number travels along in the
// grant and is not evaluated here.
std::vector<const Grant*> matching_grants(std::string_view identifier, std::string_view window,
                                          Origin origin) {
  std::vector<const Grant*> found;
  const GrantEntry* entry = find_grants(identifier);
  // An unknown operation gives the same empty list as one whose grants do not fit, so callers need
  // a single test for refusal.
  if (entry == nullptr) return found;
  // g must stay a reference: its address is handed out, and the address of a loop copy would
  // dangle.
  for (const Grant& g : entry->grants) {
    if (g.origin != origin) continue;
    // One fitting pattern is enough, and any_of keeps a grant from being added twice when several
    // fit. An empty window list yields false, so such a grant applies to no window.
    if (std::any_of(g.windows.begin(), g.windows.end(),
                    [&](std::string_view pattern) { return label_matches(pattern, window); })) {
      found.push_back(&g);
    }
  }
  return found;
}

}  // namespace tessora::shell::grants
