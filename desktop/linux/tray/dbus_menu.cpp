/*
 * Builds a small tree, a root with one quit child, and hands it to a libdbusmenu server. `create`
 * makes the server first and then fills it through `replace`, the same path a later label change
 * takes. An activation reaches `on_item_activated` through the raw `this` given when the signal
 * was connected, so the handler is disconnected before the object goes or lets go of the item.
 */
#include "linux/tray/dbus_menu.hpp"

#include <libdbusmenu-glib/menuitem.h>

namespace tessora::desktop::tray {

DbusMenu::DbusMenu(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {}

std::expected<std::unique_ptr<DbusMenu>, std::string> DbusMenu::create(std::string_view quit_label,
                                                                       std::function<void()> on_quit) {
  std::unique_ptr<DbusMenu> menu(new DbusMenu(std::move(on_quit)));
  menu->server_.reset(dbusmenu_server_new(std::string(kMenuPath).c_str()));
  if (!menu->server_) return std::unexpected("tray menu: the menu server could not be created");
  if (auto built = menu->replace(quit_label); !built) return std::unexpected(built.error());
  return menu;
}

DbusMenu::~DbusMenu() {
  // Dropping our reference need not end the item, as the server may hold its own; a handler left
  // behind would then run on a freed object.
  if (quit_item_) g_signal_handlers_disconnect_by_data(quit_item_.get(), this);
}

// Every step that can fail works on the new tree alone, before the server and the members are
// touched; that is what keeps the old menu intact on an error.
std::expected<void, std::string> DbusMenu::replace(std::string_view quit_label) {
  GRef<DbusmenuMenuitem> root(dbusmenu_menuitem_new_with_id(0));
  GRef<DbusmenuMenuitem> quit(dbusmenu_menuitem_new_with_id(kQuitItemNumber));
  if (!root || !quit) return std::unexpected("tray menu: the menu items could not be created");
  const std::string label(quit_label);
  if (dbusmenu_menuitem_property_set(quit.get(), DBUSMENU_MENUITEM_PROP_LABEL, label.c_str()) == FALSE ||
      dbusmenu_menuitem_property_set(quit.get(), std::string(kItemIdProperty).c_str(),
                                     std::string(kQuitItemId).c_str()) == FALSE ||
      dbusmenu_menuitem_property_set_bool(quit.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE) == FALSE ||
      dbusmenu_menuitem_child_append(root.get(), quit.get()) == FALSE) {
    return std::unexpected("tray menu: the item \"quit\" could not be set up");
  }
  g_signal_connect(quit.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(&DbusMenu::on_item_activated), this);
  if (quit_item_) g_signal_handlers_disconnect_by_data(quit_item_.get(), this);
  dbusmenu_server_set_root(server_.get(), root.get());
  root_ = std::move(root);
  quit_item_ = std::move(quit);
  return {};
}

// Probes by trying to register the same interface at the menu's path. A non-zero id means the path
// was still free, so the answer is false; id 0 with G_IO_ERROR_EXISTS means the server holds it,
// so the answer is true.
bool DbusMenu::published(GDBusConnection* bus) const {
  // The server registers the path when its look-up of the bus ends; until then a registration of the
  // same interface there succeeds (and is taken back at once).
  static GDBusNodeInfo* probe =
      g_dbus_node_info_new_for_xml(R"(<node><interface name="com.canonical.dbusmenu"/></node>)", nullptr);
  GError* raw = nullptr;
  const guint id = g_dbus_connection_register_object(bus, std::string(kMenuPath).c_str(),
                                                     probe->interfaces[0], nullptr, nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (id != 0) {
    g_dbus_connection_unregister_object(bus, id);
    return false;
  }
  // A failure for another reason also reads as not published yet.
  return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS) != FALSE;
}

void DbusMenu::on_item_activated(DbusmenuMenuitem*, guint, gpointer self) {
  // A copy: quitting may destroy the menu while the handler runs.
  auto quit = static_cast<DbusMenu*>(self)->on_quit_;
  if (quit) quit();
}

}  // namespace tessora::desktop::tray
