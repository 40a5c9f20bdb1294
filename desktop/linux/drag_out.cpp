/*
 * Starts a desktop drag of local files on behalf of a bridge call. The JSON arguments are checked
 * on the calling thread, then the drag is begun on the main thread from the source widget. The
 * file URIs are attached to the drag context, where the drag-data-get handler finds them when a
 * drop target asks for the data. That handler is connected once per widget and leaves alone the
 * contexts that carry no such URIs.
 */
#include "linux/drag_out.hpp"

#include <array>
#include <memory>
#include <utility>

#include "linux/gtk_main.hpp"
#include "shell/bridge/router.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace tessora::desktop {
namespace {

constexpr std::string_view kTarget = "tessora::drag";
constexpr const char* kUrisKey = "tessora-drag-uris";
constexpr const char* kConnectedKey = "tessora-drag-source";

std::expected<std::filesystem::path, std::string> checked_path(const json::Value& value,
                                                               std::string_view what) {
  if (value.kind() != json::Kind::String) return std::unexpected(std::string(what) + " must be a path text");
  const std::string& text = value.as_string();
  // A NUL would cut the path short once it is passed on as a C string. `what` opens the failure
  // text, as in "an item must be absolute: a.txt".
  if (support::holds_nul(text) || !text.starts_with('/')) {
    return std::unexpected(std::string(what) + " must be absolute: " + text);
  }
  return std::filesystem::path(text);
}

// Hands the dragged files to the drop target, for our own drags only (WebKit answers its own).
void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint, guint,
                      gpointer) {
  // Only `start_file_drag` sets this key, so a context without it belongs to a drag begun
  // elsewhere and is left to the widget.
  auto* uris = static_cast<gchar**>(g_object_get_data(G_OBJECT(context), kUrisKey));
  if (uris == nullptr) return;
  gtk_selection_data_set_uris(data, uris);
  // Keeps the widget's default handler, which runs later, from replacing the URIs just set.
  g_signal_stop_emission_by_name(widget, "drag-data-get");
}

// Asks the pointer device for its present state, as no GDK event comes with a bridge call. `x` and
// `y` receive the position relative to the widget's window. The lowest held button wins: with 1
// and 3 both down the answer is 1.
std::expected<guint, std::string> held_button(GtkWidget* source, double& x, double& y) {
  GdkWindow* window = gtk_widget_get_window(source);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(source));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (window == nullptr || pointer == nullptr) return std::unexpected(std::string(kNoButtonDown));
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
  constexpr std::array<std::pair<GdkModifierType, guint>, 5> buttons = {{{GDK_BUTTON1_MASK, 1},
                                                                         {GDK_BUTTON2_MASK, 2},
                                                                         {GDK_BUTTON3_MASK, 3},
                                                                         {GDK_BUTTON4_MASK, 4},
                                                                         {GDK_BUTTON5_MASK, 5}}};
  for (const auto& [bit, number] : buttons) {
    if ((mask & bit) != 0) return number;
  }
  return std::unexpected(std::string(kNoButtonDown));
}

}  // namespace

std::expected<DragRequest, std::string> read_drag_request(std::string_view arguments) {
  // Empty arguments are read as {} and so fail below with the message about items.
  auto parsed = json::parse(arguments.empty() ? "{}" : arguments);
  if (!parsed || parsed->kind() != json::Kind::Object) {
    return std::unexpected(std::string("arguments are not a JSON object"));
  }
  const json::Value* items = parsed->find("items");
  if (items == nullptr || items->kind() != json::Kind::Array || items->items().empty()) {
    return std::unexpected(std::string("items must list at least one path"));
  }
  const json::Value* icon = parsed->find("icon");
  if (icon == nullptr) return std::unexpected(std::string("missing text argument `icon`"));
  DragRequest request;
  for (const auto& item : items->items()) {
    auto path = checked_path(item, "an item");
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A lookup error, such as a folder that may not be searched, also counts as missing. One bad
    // item refuses the whole request.
    if (!std::filesystem::exists(*path, ec)) return std::unexpected("no such file: " + path->string());
    request.items.push_back(std::move(*path));
  }
  // Whether the icon exists is not checked here, since `start_file_drag` can do without it.
  auto icon_path = checked_path(*icon, "the icon");
  if (!icon_path) return std::unexpected(icon_path.error());
  request.icon = std::move(*icon_path);
  return request;
}

std::expected<void, std::string> start_file_drag(GtkWidget* source, const DragRequest& request) {
  // An unrealized widget has no GDK window yet to measure the pointer against or to drag from.
  if (source == nullptr || !gtk_widget_get_realized(source)) {
    return std::unexpected(std::string("window 'main' not found"));
  }
  double x = 0;
  double y = 0;
  auto button = held_button(source, x, y);
  if (!button) return std::unexpected(button.error());

  std::vector<gchar*> uris;
  for (const auto& item : request.items) {
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      // Nothing owns the converted strings yet, so those made so far are freed by hand.
      for (gchar* u : uris) g_free(u);
      return std::unexpected("not a file name: " + item.string());
    }
    uris.push_back(uri);
  }
  uris.push_back(nullptr);
  // Copies the pointers, not the strings: two items give three pointers, the last one null. From
  // here `strv` owns the strings and the vector must not free them.
  auto* strv = static_cast<gchar**>(g_memdup2(uris.data(), uris.size() * sizeof(gchar*)));

  // The mark on the widget keeps a second drag from connecting the handler again.
  if (g_object_get_data(G_OBJECT(source), kConnectedKey) == nullptr) {
    g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    g_object_set_data(G_OBJECT(source), kConnectedKey, GINT_TO_POINTER(1));
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // With no event to pass, the button and the start point are given explicitly; the casts cut off
  // fractions of a pixel.
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, static_cast<gint>(*button), nullptr,
                                      static_cast<gint>(x), static_cast<gint>(y));
  gtk_target_list_unref(targets);
  if (context == nullptr) {
    // The context would have taken over the URIs; without one they are released here.
    g_strfreev(strv);
    return std::unexpected(std::string("the drag could not start"));
  }
  // The context now owns the URIs and frees them when it is finalized, so they last as long as a
  // target can ask for them.
  g_object_set_data_full(G_OBJECT(context), kUrisKey, strv,
                         [](gpointer p) { g_strfreev(static_cast<gchar**>(p)); });

  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(request.icon.c_str(), &error);
  if (icon != nullptr) {
    // Puts the middle of the picture under the pointer: a 64 by 48 icon is held at 32, 24.
    gtk_drag_set_icon_pixbuf(context, icon, gdk_pixbuf_get_width(icon) / 2, gdk_pixbuf_get_height(icon) / 2);
    g_object_unref(icon);
  } else {
    // An unreadable picture is only logged, as the drag is already under way. `error` is set
    // whenever the loader returns null.
    log::warn(kTarget, "drag picture {} not used: {}", request.icon.string(), error->message);
    g_error_free(error);
    gtk_drag_set_icon_default(context);
  }
  return {};
}

void add_drag_operations(shell::bridge::OperationTable& table, std::function<GtkWidget*()> source) {
  auto widget = std::make_shared<std::function<GtkWidget*()>>(std::move(source));
  table["shell.drag.startDrag"] = [widget](const shell::bridge::Request& r) {
    auto request = read_drag_request(r.body);
    if (!request) return shell::bridge::failure_text(request.error());
    // The result is used right after, so the call has finished by then and capturing the local
    // `request` by reference holds. An empty `source` function is treated like a null widget.
    // Success means the drag has begun; how it ends is not reported.
    auto started = call_on_main([&] { return start_file_drag(*widget ? (*widget)() : nullptr, *request); });
    return started ? shell::bridge::success_json("null") : shell::bridge::failure_text(started.error());
  };
}

}  // namespace tessora::desktop
