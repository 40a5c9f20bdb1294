// The tray's menu over D-Bus (com.canonical.dbusmenu, served by libdbusmenu-glib): one item "quit", found
// by its property "x-tessora-id" (the protocol's own item ids are numbers). A panel's "clicked" event on it
// calls `on_quit`.
//
// Thread safety: create, use and destroy on the GTK main thread; `on_quit` runs there.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "linux/tray/g_ref.hpp"

namespace tessora::desktop::tray {

inline constexpr std::string_view kMenuPath = "/MenuBar";
inline constexpr std::string_view kItemIdProperty = "x-tessora-id";
inline constexpr std::string_view kQuitItemId = "quit";
// The quit item's protocol id, the same in every menu so a panel's cached layout stays valid.
inline constexpr int kQuitItemNumber = 1;

class DbusMenu {
 public:
  // Serves a menu with the item "quit" labelled `quit_label` at kMenuPath on the session bus.
  [[nodiscard]] static std::expected<std::unique_ptr<DbusMenu>, std::string> create(
      std::string_view quit_label, std::function<void()> on_quit);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Replaces the menu with a new one whose item "quit" reads `quit_label`; on failure the old one stays.
  [[nodiscard]] std::expected<void, std::string> replace(std::string_view quit_label);

  // True once the menu is served on `bus` (the session bus): the server looks the bus up on its own,
  // asynchronously, and a panel that asks for the layout before then gets no menu and is never told of
  // one. REQUIRES: nothing else of the process serves kMenuPath's interface on `bus`.
  [[nodiscard]] bool published(GDBusConnection* bus) const;

 private:
  explicit DbusMenu(std::function<void()> on_quit);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  std::function<void()> on_quit_;
  GRef<DbusmenuServer> server_;
  GRef<DbusmenuMenuitem> root_;
  GRef<DbusmenuMenuitem> quit_item_;
};

}  // namespace tessora::desktop::tray
