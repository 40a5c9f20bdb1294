// The tray over a private session bus: a watcher and a panel written here on their own bus connection
// talk to the real StatusTray the way a desktop panel does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/tray/g_ref.hpp"
#include "linux/tray/icon_pixmap.hpp"
#include "linux/tray/status_tray.hpp"
#include "shell/assets/embedded_table.hpp"

namespace tessora::desktop {
namespace {

using tray::GErrorPtr;
using tray::GRef;
using tray::GVariantRef;

// Runs the default main context until `done` holds; fails the test after 20 s instead of hanging.
template <typename Done>
bool spin_until(Done done) {
  // The timeout source holds the address of this local, so the source must be gone before the
  // function returns. It also wakes the blocking iteration below when nothing else happens on the
  // bus.
  bool expired = false;
  const guint guard = g_timeout_add_seconds(
      20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        // The source removes itself once it fires, which is why the guard is removed by hand only
        // when it has not expired; a second removal would make GLib complain about an unknown
        // source.
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

// A second client of the session bus: what a panel or watcher process would use.
class BusPeer {
 public:
  // Opens a new connection instead of the shared one that g_bus_get hands out, so the bus gives
  // this peer a unique name of its own and its calls to the tray really travel over the bus. The
  // message-bus flag makes GDBus send the initial Hello, without which the bus would not route
  // anything for it.
  BusPeer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    g_free(address);
  }
  GDBusConnection* connection() const { return connection_.get(); }

  // Calls a method and keeps the main loop running until the answer; none on a D-Bus error.
  GVariantRef call(const std::string& destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters, std::string* error_text = nullptr) {
    // Lives on this stack frame while the call is under way. The call gives up after 10 s and
    // spin_until after 20 s, so the callback, with a reply or a time-out error, is due well before
    // the frame goes.
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      GError* error = nullptr;
    } pending;
    // Asynchronous because the tray under test answers from the same main loop: a synchronous call
    // would block that loop and wait for an answer that could not be produced.
    g_dbus_connection_call(
        connection_.get(), destination.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
          p->done = true;
        },
        &pending);
    spin_until([&] { return pending.done; });
    // Takes over the error so that it is freed on return; the reply likewise passes to the caller,
    // and is null when the call failed.
    GErrorPtr error(pending.error);
    if (error && error_text != nullptr) *error_text = error->message;
    return GVariantRef(pending.reply);
  }

  // Asks the bus daemon itself. `parameters` may be null for a method without arguments, and a
  // fresh (floating) variant is consumed by the call.
  GVariantRef bus_call(const char* method, GVariant* parameters) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters);
  }

  // A failed call reads as "not owned", as `owned` then keeps its initial FALSE.
  bool name_owned(const std::string& name) {
    auto reply = bus_call("NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
  }

  // Lists the tray items present on the bus by their well-known names, whether or not a watcher
  // has heard of them. An empty list can also mean that the call failed.
  std::vector<std::string> item_names() {
    std::vector<std::string> names;
    auto reply = bus_call("ListNames", nullptr);
    if (!reply) return names;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    // "&s" lends a pointer into the reply instead of copying, so there is nothing to free per
    // name, but the text has to be copied into the vector before the reply goes.
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (g_str_has_prefix(name, "org.kde.StatusNotifierItem-")) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return names;
  }

 private:
  GRef<GDBusConnection> connection_;
};

// org.kde.StatusNotifierWatcher on a connection of its own; remembers every registration.
class FakeWatcher {
 public:
  // The object is registered before the name is requested: whoever sees the name appear may call
  // at once and must find the object there. The constructor turns the main loop while it waits for
  // the bus, so registrations can already arrive in it.
  FakeWatcher() {
    // Parsed once and kept for the life of the process, so that a second watcher in the same run
    // reuses the description.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
             <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
             <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
             <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
             <property name="ProtocolVersion" type="i" access="read"/>
           </interface></node>)",
        nullptr);
    static const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(peer_.connection(), "/StatusNotifierWatcher",
                                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request: if another connection holds the name, the
    // answer comes at once and is not 1, the code for primary owner.
    auto reply = peer_.bus_call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    guint answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    owned_ = answer == 1;
  }
  // Waits for the bus to confirm the release, so the name is free when a test creates the next
  // watcher right afterwards. The object is unregistered last, which ends the use of `this` as the
  // handlers' data.
  ~FakeWatcher() {
    peer_.bus_call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    g_dbus_connection_unregister_object(peer_.connection(), registration_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool owned() const { return owned_; }
  const std::vector<std::string>& registered() const { return registered_; }

 private:
  // Runs from the main loop the tests turn, so registered_ needs no lock. A registering host gets
  // an answer too, but is not recorded.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      static_cast<FakeWatcher*>(self)->registered_.emplace_back(service);
    }
    // A null value sends an empty reply, which fits both methods as neither has an output. Without
    // it the caller would wait until its time-out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self) {
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // Reached for the one remaining property, the list of registered items; it reflects the
    // registrations at the time of the read.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : static_cast<FakeWatcher*>(self)->registered_) {
      g_variant_builder_add(&items, "s", item.c_str());
    }
    return g_variant_builder_end(&items);
  }

  BusPeer peer_;
  guint registration_ = 0;
  bool owned_ = false;
  std::vector<std::string> registered_;
};

// Keeps GLib's task threads busy until destroyed, so work handed to them (the menu server's look-up of the
// session bus) ends late, as on a loaded machine.
class BusyTaskThreads {
 public:
  // Fills the pool with tasks that block until the object goes. Work queued after them has to wait
  // for a free thread, while the main loop carries on.
  BusyTaskThreads() : state_(std::make_shared<State>()) {
    for (int i = 0; i < kThreads; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      // Each task owns its own heap-allocated shared_ptr. The destructor below does not wait for
      // the threads, so the mutex and the condition must stay alive until the last task has let go
      // of them.
      g_task_set_task_data(task, new std::shared_ptr<State>(state_),
                           [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
      g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        std::unique_lock lock(state.mutex);
        // The predicate covers a task that only gets a thread after the release: it sees
        // `released` already set and does not wait for a notification that has passed.
        state.changed.wait(lock, [&] { return state.released; });
        g_task_return_boolean(t, TRUE);
      });
      // g_task_run_in_thread holds a reference of its own, so the task survives this one being
      // dropped.
      g_object_unref(task);
    }
  }
  ~BusyTaskThreads() {
    {
      // The flag changes under the mutex, so a thread between checking the predicate and going to
      // sleep cannot miss the notification that follows.
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  BusyTaskThreads(const BusyTaskThreads&) = delete;
  BusyTaskThreads& operator=(const BusyTaskThreads&) = delete;

 private:
  static constexpr int kThreads = 16;  // more than GLib's pool of task threads
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// A 2 x 1 icon: one opaque red pixel, one half-transparent blue one.
GRef<GdkPixbuf> small_icon() {
  GRef<GdkPixbuf> icon(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1));
  guint8* p = gdk_pixbuf_get_pixels(icon.get());
  // Red, green, blue, alpha per pixel. With a single row the eight bytes can be copied in one go,
  // without regard to the row stride.
  const guint8 pixels[] = {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80};
  std::copy(std::begin(pixels), std::end(pixels), p);
  return icon;
}

// The quit item as a panel sees it in the menu's layout.
struct MenuEntry {
  // A property the panel does not find in the layout leaves its field empty, which the comparisons
  // in the tests then show.
  int id = 0;
  std::string label;
  std::string item_id;
};

// Gives each test a panel on its own bus connection, an icon and two counters for the tray's
// actions. Watchers are left to the tests, because their presence and timing are what several of
// them are about.
class TrayTest : public ::testing::Test {
 protected:
  // Once for the suite, before any widget exists; gtk_init ends the program when it cannot open a
  // display.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  // The first action is showing the window, the second quitting. Both capture the fixture, so a
  // tray must not outlive it; the tests keep theirs as locals.
  TrayActions actions() {
    return {[this] { ++activated_; }, [this] { ++quit_; }};
  }

  // Get wraps the value in a variant; "(v)" unwraps it and gives a reference that the result then
  // owns. Null when the item or the property cannot be read.
  GVariantRef item_property(const StatusTray& tray, const char* name) {
    auto reply = panel_.call(tray.item_bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return GVariantRef(value);
  }

  // The marker keeps a property that could not be read distinct from an empty one, and shows up in
  // the failure message.
  std::string item_string(const StatusTray& tray, const char* name) {
    auto value = item_property(tray, name);
    return value ? g_variant_get_string(value.get(), nullptr) : "<missing>";
  }

  std::vector<MenuEntry> menu_entries(const StatusTray& tray, const std::string& menu_path) {
    std::vector<MenuEntry> entries;
    // Asks for the layout from the root (0), to any depth (-1), with an empty list of names, which
    // means all properties.
    auto reply = panel_.call(tray.item_bus_name(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return entries;
    // The reply is the layout's revision followed by the root node; a node is its id, its
    // properties and its children, hence child 1 here and child 2 below.
    GVariantRef layout(g_variant_get_child_value(reply.get(), 1));
    GVariantRef children(g_variant_get_child_value(layout.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      // Children travel as variants, so each has to be unboxed before its id and properties can be
      // read.
      GVariantRef boxed(g_variant_get_child_value(children.get(), i));
      GVariantRef child(g_variant_get_variant(boxed.get()));
      MenuEntry entry;
      GVariantRef properties(g_variant_get_child_value(child.get(), 1));
      g_variant_get_child(child.get(), 0, "i", &entry.id);
      const gchar* text = nullptr;
      // The text is borrowed from `properties` and copied into the entry at once, before that goes
      // at the end of the round.
      if (g_variant_lookup(properties.get(), "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(properties.get(), "x-tessora-id", "&s", &text)) entry.item_id = text;
      entries.push_back(entry);
    }
    return entries;
  }

  // What a panel sends when the user clicks a menu item.
  void click(const StatusTray& tray, const std::string& menu_path, int id) {
    // Returns when the menu has answered the event. That does not promise that the action has
    // already run, so the test waits for the counter afterwards.
    panel_.call(tray.item_bus_name(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  BusPeer panel_;
  GRef<GdkPixbuf> icon_ = small_icon();
  int activated_ = 0;
  int quit_ = 0;
};

TEST_F(TrayTest, WithAWatcherTheItemRegistersUnderItsOwnNameAndShowsTheTrayLook) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  StatusTray tray(actions(), icon_.get());
  ASSERT_TRUE(tray.build("Quit").has_value());
  EXPECT_TRUE(tray.exists());

  // The expected name is built from the process id and a 1: with pid 4321 it is
  // org.kde.StatusNotifierItem-4321-1.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  EXPECT_EQ(tray.item_bus_name(), name);
  // build returns before the watcher has necessarily heard of the item; the registration arrives
  // while the loop turns.
  ASSERT_TRUE(spin_until([&] { return !watcher.registered().empty(); }));
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});
  EXPECT_TRUE(panel_.name_owned(name));

  EXPECT_EQ(item_string(tray, "Title"), "Tessora");
  EXPECT_EQ(item_string(tray, "IconName"), "tessora-sync");
  EXPECT_EQ(item_string(tray, "Status"), "Active");
  EXPECT_EQ(item_string(tray, "Menu"), "/MenuBar");
  EXPECT_FALSE(item_string(tray, "Id").empty());
  auto is_menu = item_property(tray, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  // False tells the panel that a left click should activate the item rather than open its menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

  auto tooltip = item_property(tray, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* tooltip_title = nullptr;
  // A tooltip is icon name, icon pixmaps, title and text, so the title is at index 2.
  g_variant_get_child(tooltip.get(), 2, "&s", &tooltip_title);
  EXPECT_STREQ(tooltip_title, "Tessora");

  auto pixmaps = item_property(tray, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  // One size is offered, and the panel scales it as needed.
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  GVariantRef pixmap(g_variant_get_child_value(pixmaps.get(), 0));
  gint width = 0;
  gint height = 0;
  g_variant_get_child(pixmap.get(), 0, "i", &width);
  g_variant_get_child(pixmap.get(), 1, "i", &height);
  GVariantRef bytes(g_variant_get_child_value(pixmap.get(), 2));
  gsize size = 0;
  // `argb` points into `bytes`, which therefore has to stay alive until the comparison below.
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Alpha moves from the last place to the first: red ff 00 00 ff becomes ff ff 00 00, and
  // half-transparent blue 00 00 ff 80 becomes 80 00 00 ff.
  EXPECT_EQ(std::vector<guint8>(argb, argb + size),
            (std::vector<guint8>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
}

TEST_F(TrayTest, OnlyTheLeftClickOfThePanelShowsTheWindow) {
  FakeWatcher watcher;
  StatusTray tray(actions(), icon_.get());
  ASSERT_TRUE(tray.build("Quit").has_value());
  // The arguments are made by functions because the call consumes the variant it is given.
  // `activated` is the running total after the call, so the two clicks give 1 and then 2.
  const struct {
    const char* method;
    GVariant* (*arguments)();
    int activated;
  } cases[] = {
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, 0},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, 0},
      {"Scroll", [] { return g_variant_new("(is)", 1, "vertical"); }, 0},
      {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, 1},
      {"Activate", [] { return g_variant_new("(ii)", 0, 0); }, 2},
  };
  for (const auto& c : cases) {
    std::string error;
    auto reply = panel_.call(tray.item_bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             c.method, c.arguments(), &error);
    // The methods without an effect still have to be answered; an error reply would count as a
    // failure here.
    EXPECT_TRUE(reply) << c.method << ": " << error;
    // Checked without turning the loop again: the action must have run by the time the panel has
    // its answer.
    EXPECT_EQ(activated_, c.activated) << c.method;
  }
  EXPECT_EQ(quit_, 0);
}

TEST_F(TrayTest, TheMenuHoldsTheOneQuitItemInItsLanguageAndClickingItQuits) {
  FakeWatcher watcher;
  StatusTray tray(actions(), icon_.get());
  {
    // However late the menu server's look-up of the bus ends, the watcher hears of the item only once a
    // panel can read its menu.
    BusyTaskThreads busy;
    ASSERT_TRUE(tray.build("Quit").has_value());
    // The threads are still held here, so the registration and the readable menu below cannot
    // depend on them being freed.
    ASSERT_TRUE(spin_until([&] { return !watcher.registered().empty(); }));
    ASSERT_EQ(menu_entries(tray, item_string(tray, "Menu")).size(), 1u);
  }
  const std::string menu = item_string(tray, "Menu");

  // Panels re-read the layout when told it changed.
  int layout_updates = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      panel_.connection(), tray.item_bus_name().c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
      menu.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer count) { ++*static_cast<int*>(count); },
      &layout_updates, nullptr);
  // Subscribing sends the match rule without waiting. The bus handles messages of one connection
  // in order, so once this later call is answered the rule is known to be active.
  panel_.bus_call("GetId", nullptr);  // the match rule is in place on the bus
  // The first label equals the one already shown, so setting the same text again must announce a
  // new layout too.
  for (const char* label : {"Quit", "退出", "Quit"}) {
    const int updates = layout_updates;
    ASSERT_TRUE(tray.set_menu(label).has_value()) << label;
    ASSERT_TRUE(spin_until([&] { return layout_updates > updates; })) << label;
    // Read from the path found before the loop: the menu has to stay at the same place on the bus
    // when its content is replaced.
    const auto entries = menu_entries(tray, menu);
    ASSERT_EQ(entries.size(), 1u) << label;
    EXPECT_EQ(entries[0].label, label);
    EXPECT_EQ(entries[0].item_id, "quit");
  }
  // Has to happen while `layout_updates` still exists, since the handler writes to it by address.
  g_dbus_connection_signal_unsubscribe(panel_.connection(), subscription);
  EXPECT_EQ(quit_, 0);

  // Clicking the item of the replaced menu is what ends the program.
  ASSERT_TRUE(tray.set_menu("退出").has_value());
  // The id is read again after the last change, as the replaced menu may not have kept the earlier
  // one.
  const auto entries = menu_entries(tray, menu);
  ASSERT_EQ(entries.size(), 1u);
  click(tray, menu, entries[0].id);
  ASSERT_TRUE(spin_until([&] { return quit_ == 1; }));
  EXPECT_EQ(activated_, 0);
}

TEST_F(TrayTest, AWatcherThatComesBackGetsTheItemAgain) {
  // Optional, so that the test can end one watcher and start another while the tray lives on.
  std::optional<FakeWatcher> watcher(std::in_place);
  StatusTray tray(actions(), icon_.get());
  ASSERT_TRUE(tray.build("Quit").has_value());
  ASSERT_TRUE(spin_until([&] { return watcher->registered().size() == 1; }));

  watcher.reset();  // the panel restarts
  // The new watcher starts with an empty list, so the one entry awaited below can only be a fresh
  // registration.
  watcher.emplace();
  ASSERT_TRUE(watcher->owned());
  ASSERT_TRUE(spin_until([&] { return watcher->registered().size() == 1; }));
  EXPECT_EQ(watcher->registered()[0], tray.item_bus_name());
}

// The GtkMenuItem labelled `label` in any open or closed menu of the process.
GtkWidget* find_menu_item(const char* label) {
  // Looks through the toplevel windows, because a GtkMenu sits in a popup window of its own that
  // exists even while the menu is closed. The widget is lent to the caller and is valid only as
  // long as its menu; null when no item has the label.
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (GTK_IS_MENU_ITEM(i->data) &&
          g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)), label) == 0) {
        found = GTK_WIDGET(i->data);
      }
    }
    // Frees the list alone, as the widgets in it still belong to their menu; the same holds for
    // the windows below.
    g_list_free(items);
  }
  g_list_free(windows);
  return found;
}

TEST_F(TrayTest, WithoutAWatcherTheSystemTrayIconIsUsedAndAWatcherAppearingLaterTakesOver) {
  StatusTray tray(actions(), icon_.get());
  ASSERT_TRUE(tray.build("Quit").has_value());
  EXPECT_TRUE(tray.exists());
  // With no watcher there is neither a name nor an item on the bus, so the tray can only be the
  // system tray icon.
  EXPECT_EQ(tray.item_bus_name(), "");
  EXPECT_EQ(panel_.item_names(), std::vector<std::string>{});

  ASSERT_TRUE(tray.set_menu("退出").has_value());
  // The old label is gone, so the menu was replaced and not extended.
  EXPECT_EQ(find_menu_item("Quit"), nullptr);
  GtkWidget* quit = find_menu_item("退出");
  ASSERT_NE(quit, nullptr);
  // Emits the item's signal directly, as a click would, without opening the menu. Handlers run
  // within the call, so the counter can be checked right after it.
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  EXPECT_EQ(quit_, 1);

  std::optional<FakeWatcher> watcher;
  std::vector<MenuEntry> entries;
  {
    BusyTaskThreads busy;  // a slow look-up of the bus does not keep the menu from the watcher
    watcher.emplace();
    // The tray must notice the watcher by itself: nothing in the test calls it between the
    // appearance of the name and the registration.
    ASSERT_TRUE(spin_until([&] { return watcher->registered().size() == 1; }));
    // Served when the watcher heard of the item: a panel reads the layout then.
    entries = menu_entries(tray, item_string(tray, "Menu"));
  }
  EXPECT_EQ(watcher->registered()[0], tray.item_bus_name());
  EXPECT_EQ(panel_.item_names(), std::vector<std::string>{tray.item_bus_name()});
  EXPECT_EQ(find_menu_item("退出"), nullptr);  // the system tray icon and its menu are gone
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "退出");
}

TEST_F(TrayTest, MisuseIsRefusedWithAClearError) {
  StatusTray no_icon(actions(), nullptr);
  // A missing icon is reported by build, not by the constructor, and leaves no tray behind.
  auto built = no_icon.build("Quit");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "tray: the application has no default window icon");
  EXPECT_FALSE(no_icon.exists());

  StatusTray tray(actions(), icon_.get());
  auto early = tray.set_menu("Quit");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "tray: the tray is not built");
  ASSERT_TRUE(tray.build("Quit").has_value());
  // A second build is refused, and the refusal must leave the first tray in place.
  EXPECT_FALSE(tray.build("Quit").has_value());
  EXPECT_TRUE(tray.exists());
}

TEST(TrayIconPixmapTest, PixelsBecomeArgbInNetworkOrderWithOrWithoutAlpha) {
  // With alpha, 11 22 33 44 becomes 44 11 22 33; the second pixel has alpha 00 and still keeps its
  // colours, so they are not multiplied by alpha. Without alpha each pixel gets ff in front,
  // turning six bytes into eight.
  const struct {
    bool alpha;
    std::vector<guint8> pixels;  // two pixels
    std::vector<guint8> argb;
  } cases[] = {
      {true,
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00},
       {0x44, 0x11, 0x22, 0x33, 0x00, 0x55, 0x66, 0x77}},
      {false, {0x11, 0x22, 0x33, 0x55, 0x66, 0x77}, {0xff, 0x11, 0x22, 0x33, 0xff, 0x55, 0x66, 0x77}},
  };
  for (const auto& c : cases) {
    // A 1 x 2 image, so the row stride (padded for RGB) is crossed.
    GRef<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, c.alpha, 8, 1, 2));
    const int channels = c.alpha ? 4 : 3;
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    guint8* p = gdk_pixbuf_get_pixels(image.get());
    std::copy_n(c.pixels.begin(), channels, p);
    // The second pixel starts a new row, at the stride and not straight after the first: three
    // bytes of RGB may be followed by padding, which must not end up in the result.
    std::copy_n(c.pixels.begin() + channels, channels, p + stride);
    auto pixmap = tray::icon_pixmap(*image);
    ASSERT_TRUE(pixmap.has_value());
    EXPECT_EQ(pixmap->width, 1);
    EXPECT_EQ(pixmap->height, 2);
    EXPECT_EQ(pixmap->argb, c.argb) << "alpha " << c.alpha;
  }
}

TEST(TrayIconPixmapTest, TheProductIconBecomesTheItemsPixmap) {
  const auto icon = shell::assets::embedded_window_icon();
  // The embedded pixels are four bytes each with no padding between rows: 256 x 256 x 4 = 262144
  // bytes. The stride passed below relies on that.
  ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
  // Wraps the embedded pixels without copying or owning them (there is no destroy function), so
  // they have to outlive the image.
  GRef<GdkPixbuf> image(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                 GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr));
  auto pixmap = tray::icon_pixmap(*image);
  ASSERT_TRUE(pixmap.has_value());
  EXPECT_EQ(pixmap->width, 256);
  EXPECT_EQ(pixmap->height, 256);
  ASSERT_EQ(pixmap->argb.size(), icon.rgba.size());
  // The last pixel: alpha moves to the front.
  const auto* last = reinterpret_cast<const guint8*>(icon.rgba.data()) + icon.rgba.size() - 4;
  // Comparing the final pixel also shows that the conversion got through the last row and column.
  EXPECT_EQ(std::vector<guint8>(pixmap->argb.end() - 4, pixmap->argb.end()),
            (std::vector<guint8>{last[3], last[0], last[1], last[2]}));
}

// Window, tray and launcher show one icon: the embedded window icon is the launcher's SVG rendered at 256.
TEST(TrayIconPixmapTest, TheWindowIconIsTheLaunchersSvg) {
  const auto icon = shell::assets::embedded_window_icon();
  const std::string svg = std::string(TESSORA_SOURCE_DIR) + "/desktop/packaging/icons/tessora-sync.svg";
  GError* error = nullptr;
  GRef<GdkPixbuf> rendered(gdk_pixbuf_new_from_file_at_size(svg.c_str(), 256, 256, &error));
  ASSERT_TRUE(rendered) << (error != nullptr ? error->message : "no image");
  // The comparison below takes four bytes per pixel, which only holds for an image with alpha.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(rendered.get()));
  ASSERT_EQ(icon.width, 256U);
  ASSERT_EQ(icon.height, 256U);
  const int stride = gdk_pixbuf_get_rowstride(rendered.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rendered.get());
  std::size_t differing = 0;
  for (std::size_t row = 0; row < 256; ++row) {
    // Takes just the 1024 bytes of pixels of a row and leaves out any padding up to the stride,
    // whose content means nothing.
    const std::string_view want(reinterpret_cast<const char*>(pixels) + row * stride, 256 * 4);
    // Compared byte for byte, without tolerance. Counting the rows gives one failure that tells
    // how far the images differ, instead of up to 256 separate ones.
    if (icon.rgba.substr(row * 256 * 4, 256 * 4) != want) ++differing;
  }
  EXPECT_EQ(differing, 0U) << "rows of the window icon that differ from the SVG";
}

}  // namespace
}  // namespace tessora::desktop
