// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem) on the session
// bus, under a well-known name of its own ("org.kde.StatusNotifierItem-<pid>-<n>"), and its registration
// with the panel's org.kde.StatusNotifierWatcher.
//
// A panel's Activate (left click) calls `on_activate`; ContextMenu, SecondaryActivate and Scroll do nothing
// (the panel opens the menu at `menu_path` itself).
//
// Thread safety: create, use and destroy on the GTK main thread; `on_activate` runs there.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "linux/tray/g_ref.hpp"
#include "linux/tray/icon_pixmap.hpp"

namespace tessora::desktop::tray {

inline constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kWatcherInterface = "org.kde.StatusNotifierWatcher";

struct ItemLook {
  std::string id;
  std::string title;      // also the tooltip's title
  std::string icon_name;  // a themed icon name; the pixmap stands in where the theme lacks it
  IconPixmap icon;
  std::string menu_path;
};

class StatusNotifierItem {
 public:
  // Exports the item on `bus` and takes its bus name; an error when either fails (nothing stays exported).
  [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> export_on(
      GDBusConnection* bus, ItemLook look, std::function<void()> on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  [[nodiscard]] const std::string& bus_name() const { return bus_name_; }

  // Asks the watcher to show the item; a refusal is logged (the watcher may come back later).
  void register_with_watcher();

 private:
  StatusNotifierItem(GDBusConnection* bus, ItemLook look, std::function<void()> on_activate);
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);

  GRef<GDBusConnection> bus_;
  ItemLook look_;
  std::function<void()> on_activate_;
  GVariantRef icon_variant_;
  guint registration_ = 0;
  std::string bus_name_;
  GRef<GCancellable> cancel_;
};

}  // namespace tessora::desktop::tray
