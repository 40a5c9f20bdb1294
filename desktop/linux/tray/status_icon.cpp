/*
 * Connects a GtkStatusIcon and a popup menu to two stored callbacks. The signal handlers get a raw
 * `this`, so the destructor disconnects the icon and destroys the menu before the members go.
 */
#include "linux/tray/status_icon.hpp"

#include <string>

namespace tessora::desktop::tray {

// GtkStatusIcon is deprecated in GTK 3 but is the one way to reach an XEmbed system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

StatusIconTray::StatusIconTray(GdkPixbuf* icon, std::string_view tooltip, std::string_view quit_label,
                               std::function<void()> activate, std::function<void()> quit)
    : activate_(std::move(activate)), quit_(std::move(quit)), icon_(gtk_status_icon_new_from_pixbuf(icon)) {
  const std::string text(tooltip);
  gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str());
  gtk_status_icon_set_title(icon_.get(), text.c_str());
  g_signal_connect(icon_.get(), "activate", G_CALLBACK(&StatusIconTray::on_activate), this);
  g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(&StatusIconTray::on_popup_menu), this);
  // The menu is made before the icon is shown, so `on_popup_menu` finds one from the first click
  // on.
  replace_menu(quit_label);
  gtk_status_icon_set_visible(icon_.get(), TRUE);
}

StatusIconTray::~StatusIconTray() {
  g_signal_handlers_disconnect_by_data(icon_.get(), this);
  gtk_status_icon_set_visible(icon_.get(), FALSE);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void StatusIconTray::replace_menu(std::string_view quit_label) {
  GtkWidget* menu = gtk_menu_new();
  // Turns the new menu's floating reference into one this object owns, matched by the unref after
  // each destroy.
  g_object_ref_sink(menu);
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(quit_label).c_str());
  g_signal_connect(item, "activate", G_CALLBACK(&StatusIconTray::on_quit), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);
  // The old menu goes only once the new one is complete. Destroying it also destroys its item, and
  // the item's handler with it.
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
}

void StatusIconTray::on_activate(GtkStatusIcon*, gpointer self) {
  // Works on a copy, as the action may destroy this object while it runs.
  auto activate = static_cast<StatusIconTray*>(self)->activate_;
  if (activate) activate();
}

void StatusIconTray::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
  // With a null event GTK takes the one being handled, which is why the button and time arguments
  // go unused.
  gtk_menu_popup_at_pointer(GTK_MENU(static_cast<StatusIconTray*>(self)->menu_), nullptr);
}

void StatusIconTray::on_quit(GtkMenuItem*, gpointer self) {
  auto quit = static_cast<StatusIconTray*>(self)->quit_;
  if (quit) quit();
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace tessora::desktop::tray
