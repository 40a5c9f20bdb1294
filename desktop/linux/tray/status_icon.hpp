// The tray icon for desktops without a StatusNotifierWatcher: a GtkStatusIcon (system tray of the X
// display). A left click calls `activate`; the right button opens a menu with the one item "quit", whose
// activation calls `quit`. Destroying it takes the icon off the tray.
//
// Thread safety: create, use and destroy on the GTK main thread; the actions run there.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "linux/tray/g_ref.hpp"

namespace tessora::desktop::tray {

class StatusIconTray {
 public:
  StatusIconTray(GdkPixbuf* icon, std::string_view tooltip, std::string_view quit_label,
                 std::function<void()> activate, std::function<void()> quit);
  ~StatusIconTray();
  StatusIconTray(const StatusIconTray&) = delete;
  StatusIconTray& operator=(const StatusIconTray&) = delete;

  // Replaces the menu with one whose item reads `quit_label`.
  void replace_menu(std::string_view quit_label);

 private:
  static void on_activate(GtkStatusIcon*, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
  static void on_quit(GtkMenuItem*, gpointer self);

  std::function<void()> activate_;
  std::function<void()> quit_;
  GRef<GtkStatusIcon> icon_;
  GtkWidget* menu_ = nullptr;  // owned: a sunk reference
};

}  // namespace tessora::desktop::tray
