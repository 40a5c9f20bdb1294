#include "linux/tray/status_tray.hpp"

#include <string>

#include "linux/tray/dbus_menu.hpp"
#include "linux/tray/icon_pixmap.hpp"
#include "linux/tray/sni_item.hpp"
#include "linux/tray/status_icon.hpp"
#include "shell/app_config/app_config.hpp"
#include "shell/tray/language.hpp"
#include "support/log.hpp"

// Last: Xlib defines macros (Bool, None, Status) that clash with names in the headers above.
#include <gdk/gdkx.h>

namespace tessora::desktop {
namespace {

using shell::tray::kTrayTarget;

// True when the watcher's name has an owner; a failed look-up counts as none.
bool watcher_present(GDBusConnection* bus) {
  tray::GVariantRef reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", std::string(tray::kWatcherName).c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

// True when the X11 screen's system-tray selection has an owner; false on other display kinds.
bool x11_tray_owned() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace

StatusTray::StatusTray(TrayActions actions, GdkPixbuf* icon)
    : actions_(std::move(actions)), icon_(tray::take_ref(icon)) {}

StatusTray::~StatusTray() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (registration_wait_ != 0) g_source_remove(registration_wait_);
}

std::expected<void, std::string> StatusTray::build(std::string_view quit_label) {
  if (built_) return std::unexpected("tray: the tray is already built");
  if (!icon_) return std::unexpected("tray: the application has no default window icon");
  if (auto pixmap = tray::icon_pixmap(*icon_); !pixmap) return std::unexpected(pixmap.error());
  label_ = quit_label;

  GError* raw = nullptr;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  tray::GErrorPtr error(raw);
  if (error) log::debug(kTrayTarget, "tray: no session bus: {}", error->message);
  if (bus_ && watcher_present(bus_.get())) {
    if (auto exported = export_item(); !exported) return exported;
  } else {
    // Served from now on, so its look-up of the bus is long over when a watcher appears.
    if (bus_) {
      if (auto served = serve_menu(); !served) log::warn(kTrayTarget, "{}", served.error());
    }
    log::debug(kTrayTarget, "tray: no status notifier watcher on the session bus, using the system tray");
    fallback_ = std::make_unique<tray::StatusIconTray>(icon_.get(), kTrayTooltip, label_, actions_.activate,
                                                       actions_.quit);
  }
  if (bus_) {
    // Also fires at once when the watcher is there now: that is the first registration.
    watch_ = g_bus_watch_name_on_connection(bus_.get(), std::string(tray::kWatcherName).c_str(),
                                            G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusTray::on_watcher_appeared,
                                            nullptr, this, nullptr);
  }
  built_ = true;
  return {};
}

bool StatusTray::exists() const {
  return built_;
}

std::expected<void, std::string> StatusTray::set_menu(std::string_view quit_label) {
  if (!built_) return std::unexpected("tray: the tray is not built");
  if (menu_) {
    if (auto replaced = menu_->replace(quit_label); !replaced) return replaced;
  }
  if (fallback_) fallback_->replace_menu(quit_label);
  label_ = quit_label;
  return {};
}

bool StatusTray::host_present() const {
  if (bus_ && watcher_present(bus_.get())) return true;
  return x11_tray_owned();
}

std::string StatusTray::item_bus_name() const {
  return item_ ? item_->bus_name() : std::string();
}

std::expected<void, std::string> StatusTray::serve_menu() {
  auto menu = tray::DbusMenu::create(label_, [this] {
    // The panel's click is answered before the program may end.
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    auto quit = actions_.quit;
    if (quit) quit();
  });
  if (!menu) return std::unexpected(menu.error());
  menu_ = std::move(*menu);
  return {};
}

std::expected<void, std::string> StatusTray::export_item() {
  if (!menu_) {
    if (auto served = serve_menu(); !served) return served;
  }
  auto pixmap = tray::icon_pixmap(*icon_);
  if (!pixmap) return std::unexpected(pixmap.error());
  tray::ItemLook look{std::string(shell::app_config::kIdentifier), std::string(kTrayTooltip),
                      std::string(kTrayIconName), std::move(*pixmap), std::string(tray::kMenuPath)};
  auto item = tray::StatusNotifierItem::export_on(bus_.get(), std::move(look), actions_.activate);
  if (!item) return std::unexpected(item.error());
  item_ = std::move(*item);
  return {};
}

void StatusTray::register_when_menu_served() {
  if (menu_->published(bus_.get())) {
    item_->register_with_watcher();
    return;
  }
  // A watcher hears of the item only once its menu can be read: a panel reads the layout when the item
  // registers and is not told when the menu appears later.
  if (registration_wait_ != 0) return;
  registration_wait_ = g_timeout_add(
      10,
      [](gpointer self) -> gboolean {
        auto& tray = *static_cast<StatusTray*>(self);
        if (!tray.menu_->published(tray.bus_.get())) return G_SOURCE_CONTINUE;
        tray.registration_wait_ = 0;
        tray.item_->register_with_watcher();
        return G_SOURCE_REMOVE;
      },
      this);
}

void StatusTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto& tray = *static_cast<StatusTray*>(self);
  if (!tray.item_) {
    if (auto exported = tray.export_item(); !exported) {
      log::warn(kTrayTarget, "{}", exported.error());
      return;
    }
    tray.fallback_.reset();
  }
  tray.register_when_menu_served();
}

}  // namespace tessora::desktop
