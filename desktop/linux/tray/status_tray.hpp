// The tray icon "tray" of the desktop program: a StatusNotifierItem with a D-Bus menu when a
// StatusNotifierWatcher is on the session bus when the tray is built, a GtkStatusIcon otherwise. Tooltip
// and title "Tessora"; the one menu item "quit" opens with the right button only.
//
// A left click (the panel's Activate) calls `activate`; choosing "quit" calls `quit`. The item registers
// with the watcher again whenever a watcher (re)appears on the bus, and never before its menu is served
// there (the menu is served from the build on); a watcher appearing after a build without one moves the
// icon from the system tray to it.
//
// Thread safety: REQUIRES: every member is called on the GTK main thread; the actions run there.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "linux/tray/g_ref.hpp"
#include "shell/platform/platform.hpp"

namespace tessora::desktop {

namespace tray {
class DbusMenu;
class StatusIconTray;
class StatusNotifierItem;
}  // namespace tray

struct TrayActions {
  std::function<void()> activate;
  std::function<void()> quit;
};

inline constexpr std::string_view kTrayTooltip = "Tessora";
// The themed icon of the desktop entry (hicolor "tessora-sync"); hosts without it use the pixmap.
inline constexpr std::string_view kTrayIconName = "tessora-sync";

class StatusTray final : public shell::platform::Tray {
 public:
  // `icon` (the application's window icon, 8-bit RGB or RGBA) is referenced, not copied; none makes
  // build() fail.
  StatusTray(TrayActions actions, GdkPixbuf* icon);
  ~StatusTray() override;
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // Builds the icon once; a second call fails.
  [[nodiscard]] std::expected<void, std::string> build(std::string_view quit_label) override;
  [[nodiscard]] bool exists() const override;
  // Fails before build().
  [[nodiscard]] std::expected<void, std::string> set_menu(std::string_view quit_label) override;

  // True when a StatusNotifierWatcher is on the session bus or the X11 system-tray selection of the
  // screen has an owner: something can show the icon. Asks both every time (hosts come and go).
  [[nodiscard]] bool host_present() const override;

  // The bus name of the StatusNotifierItem; empty while the system-tray icon is used.
  [[nodiscard]] std::string item_bus_name() const;

 private:
  [[nodiscard]] std::expected<void, std::string> serve_menu();
  [[nodiscard]] std::expected<void, std::string> export_item();
  // Registers the item with the watcher once its menu is on the bus.
  void register_when_menu_served();
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);

  TrayActions actions_;
  tray::GRef<GdkPixbuf> icon_;
  tray::GRef<GDBusConnection> bus_;
  guint watch_ = 0;
  guint registration_wait_ = 0;  // the timer that waits for the menu to be served
  std::string label_;
  bool built_ = false;
  std::unique_ptr<tray::DbusMenu> menu_;
  std::unique_ptr<tray::StatusNotifierItem> item_;
  std::unique_ptr<tray::StatusIconTray> fallback_;
};

}  // namespace tessora::desktop
