/*
 * Puts one object on the session bus that answers a panel's property reads from a stored look and
 * turns its Activate call into a callback. `export_on` registers the object and then takes a bus
 * name; only after that can `register_with_watcher` announce the item, since it sends that name.
 * GDBus holds a raw pointer to the item, so the destructor withdraws the object before the members
 * go. The look stays as given at construction, and no change signal is emitted here.
 */
#include "linux/tray/sni_item.hpp"

#include <unistd.h>

#include <atomic>

#include "shell/tray/language.hpp"
#include "support/log.hpp"

namespace tessora::desktop::tray {
namespace {

// GDBus checks incoming calls against this text before it calls the handlers. A new property
// therefore needs an entry here as well as a branch in `on_get_property`.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The flag for RequestName and the one answer accepted from it. With the flag, a name that is
// already owned is refused at once and the request does not wait in a queue.
constexpr std::uint32_t kNameDoNotQueue = 4;
constexpr std::uint32_t kNamePrimaryOwner = 1;

// Parsed on the first call and kept for the life of the process, as the node owns the interface
// description returned here.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The counter only goes up, so items of one process get different names: process 4321 yields
// "org.kde.StatusNotifierItem-4321-1", then "org.kde.StatusNotifierItem-4321-2".
std::string next_bus_name() {
  static std::atomic<int> instance{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instance);
}

// The element type is given explicitly because an empty array has no child to take it from.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Gets no pointer to the item, so a reply that arrives after the item is gone touches nothing
// freed. Cancellation stays silent because the destructor causes it.
void log_register_reply(GObject* bus, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  GErrorPtr error(raw);
  if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    log::warn(shell::tray::kTrayTarget, "tray: the status notifier watcher refused the item: {}",
              error->message);
  }
}

}  // namespace

// `icon_variant_` is built from the member `look_`, as the parameter has been moved from by then;
// this relies on `look_` being declared before it. Sinking the floating value makes it a reference
// the item owns across many property reads.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, ItemLook look, std::function<void()> on_activate)
    : bus_(take_ref(bus)),
      look_(std::move(look)),
      on_activate_(std::move(on_activate)),
      icon_variant_(g_variant_ref_sink(icon_pixmap_variant(look_.icon))),
      cancel_(g_cancellable_new()) {}

// An early return destroys `item`, and its destructor undoes just the steps that were done: a zero
// `registration_` or an empty `bus_name_` marks a step that was not reached.
std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::export_on(
    GDBusConnection* bus, ItemLook look, std::function<void()> on_activate) {
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(bus, std::move(look), std::move(on_activate)));
  static const GDBusInterfaceVTable vtable{
      &StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property, nullptr, {}};
  GError* raw = nullptr;
  // The item's address is the handlers' user data. It stays the same when the unique_ptr is moved
  // to the caller.
  item->registration_ = g_dbus_connection_register_object(
      bus, std::string(kItemPath).c_str(), item_interface(), &vtable, item.get(), nullptr, &raw);
  if (item->registration_ == 0) {
    GErrorPtr error(raw);
    return std::unexpected(std::string("tray: the status notifier item could not be exported: ") +
                           error->message);
  }
  // Taken at once, so the item is reachable under its name before any watcher hears of it.
  const std::string name = next_bus_name();
  // Blocks until the bus answers. `raw` is still null here because the registration succeeded, and
  // GLib requires that of an error it is to fill.
  GVariantRef reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kNameDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &raw));
  if (!reply) {
    GErrorPtr error(raw);
    return std::unexpected("tray: the bus name " + name + " could not be taken: " + error->message);
  }
  std::uint32_t answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  // The name is stored only after this check, so the destructor never releases a name the item
  // does not own.
  if (answer != kNamePrimaryOwner) return std::unexpected("tray: the bus name " + name + " is taken");
  item->bus_name_ = name;
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancel_.get());
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
  if (!bus_name_.empty()) {
    // Sent without a callback, so nothing waits for the answer or refers back to the item.
    g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
}

// Returns at once; a refusal shows only in the log, not to the caller. It can be called again,
// which a restarted watcher needs to learn of the item.
void StatusNotifierItem::register_with_watcher() {
  g_dbus_connection_call(bus_.get(), std::string(kWatcherName).c_str(), std::string(kWatcherPath).c_str(),
                         std::string(kWatcherInterface).c_str(), "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancel_.get(), &log_register_reply, nullptr);
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                                        gpointer self) {
  // Answered first: the action may show a window or end the loop.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The other declared methods end with the empty reply already sent. The callback is copied
  // because it may destroy the item while it runs.
  if (g_strcmp0(method, "Activate") == 0) {
    auto activate = static_cast<StatusNotifierItem*>(self)->on_activate_;
    if (activate) activate();
  }
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* property, GError** error, gpointer self) {
  const auto& look = static_cast<StatusNotifierItem*>(self)->look_;
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(look.id.c_str());
  if (name == "Title") return g_variant_new_string(look.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // GDBus drops one reference to a returned value that is not floating. Without the extra one, the
  // first read would use up the item's own. The other branches return new floating values, which
  // GDBus consumes.
  if (name == "IconPixmap") return g_variant_ref(static_cast<StatusNotifierItem*>(self)->icon_variant_.get());
  if (name == "IconName") return g_variant_new_string(look.icon_name.c_str());
  if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), look.title.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(look.menu_path.c_str());
  // A null return must come with an error set, which GDBus sends to the caller.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", property);
  return nullptr;
}

}  // namespace tessora::desktop::tray
