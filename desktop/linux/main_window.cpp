/*
 * Builds the program's window around the web view and turns GTK signals into what the shell
 * understands: close requests, finished page loads and file drags. Window operations go through
 * call_on_main, while the constructor and the factory touch GTK directly and belong on the main
 * thread. A file drag is asynchronous: motion and dropped ask for the URI list, and received
 * raises the event once it arrives. Signal handlers get raw pointers to members, which is why the
 * destructor disconnects them before those members are freed.
 */
#include "linux/main_window.hpp"

#include <cstdio>
#include <cstdlib>

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "linux/drop_paths.hpp"
#include "linux/gtk_main.hpp"
#include "shell/app/run.hpp"
#include "support/log.hpp"

namespace tessora::desktop {

namespace {

constexpr std::string_view kTarget = "sync_lib::window";

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// Atoms are interned, so comparing the pointers compares the names. The list belongs to the
// context and is not freed here.
bool offers_files(GdkDragContext* context) {
  for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  }
  return false;
}

// Keeps root coordinates, which gtk_window_begin_move_drag expects later; FALSE lets the press go
// on to the view.
gboolean remember_press(GtkWidget*, GdkEventButton* event, gpointer p) {
  auto* press = static_cast<MainWindow::Press*>(p);
  press->button = event->button;
  press->x_root = static_cast<gint>(event->x_root);
  press->y_root = static_cast<gint>(event->y_root);
  press->time = event->time;
  return FALSE;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Files dragged over the view. The page never sees them: the signals stop before the view's own handlers.
struct MainWindow::Drop {
  shell::platform::WebView* events = nullptr;
  bool inside = false;    // a file drag is over the view
  bool awaiting = false;  // its paths were asked for on entering
  bool dropping = false;  // dropped, paths asked for
  // Id of the pending idle callback, 0 when there is none. It is cleared when the source runs or
  // motion removes it, as GLib warns about removing an id that is gone.
  guint leave_source = 0;
  std::vector<std::string> paths;
  double x = 0;
  double y = 0;

  void raise(DropPhase phase) {
    if (auto sent = events->emit(kDragDropEvent, drop_payload(phase, paths, x, y)); !sent) {
      log::warn(kTarget, "drop event not sent: {}", sent.error());
    }
  }

  // Leaves leave_source alone: a leave still queued after a finished drop finds inside false and
  // does nothing.
  void reset() {
    inside = awaiting = dropping = false;
    paths.clear();
  }

  static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer d) {
    auto* self = static_cast<Drop*>(d);
    if (!offers_files(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    self->x = x;
    self->y = y;
    if (self->leave_source != 0) {  // left and came back within one round of the loop
      g_source_remove(self->leave_source);
      self->leave_source = 0;
    }
    // The first motion only asks for the paths, and Enter follows when they arrive. Until then
    // awaiting holds back Over, so the page does not hear of Over before Enter.
    if (!self->inside) {
      self->inside = true;
      self->awaiting = true;
      gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else if (!self->awaiting) {
      self->raise(DropPhase::Over);
    }
    return TRUE;
  }

  static void leave(GtkWidget* widget, GdkDragContext*, guint, gpointer d) {
    auto* self = static_cast<Drop*>(d);
    if (!self->inside) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // A drop is announced by a leave first; only a leave without a drop that follows is one.
    if (self->leave_source == 0) {
      self->leave_source = g_idle_add(
          [](gpointer p) -> gboolean {
            auto* drop = static_cast<Drop*>(p);
            drop->leave_source = 0;
            if (drop->inside && !drop->dropping) {
              drop->raise(DropPhase::Leave);
              drop->reset();
            }
            return G_SOURCE_REMOVE;
          },
          self);
    }
  }

  static gboolean dropped(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                          gpointer d) {
    auto* self = static_cast<Drop*>(d);
    if (!offers_files(context)) return FALSE;
    // Set here as well, since received ignores data while no file drag is marked as inside.
    self->inside = true;
    self->dropping = true;
    self->x = x;
    self->y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer d) {
    auto* self = static_cast<Drop*>(d);
    if (!self->inside) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    // A failed transfer has length -1 and gives an empty list; the event is still raised.
    self->paths = bytes != nullptr && length > 0
                      ? paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes),
                                                             static_cast<std::size_t>(length)))
                      : std::vector<std::string>{};
    // Tested before awaiting: if the data asked for on entering arrives only after the drop, it is
    // reported as Drop, not Enter.
    if (self->dropping) {
      self->raise(DropPhase::Drop);
      // Tells the source that the drop succeeded and that it is not to delete its data. The reset
      // comes after raise, which reads paths.
      gtk_drag_finish(context, TRUE, FALSE, time);
      self->reset();
    } else if (self->awaiting) {
      self->awaiting = false;
      self->raise(DropPhase::Enter);
    }
  }
};

GdkPixbuf* window_icon_pixbuf(const shell::assets::InterfaceAssets& assets) {
  const auto icon = assets.window_icon();
  // Rejects an icon whose bytes do not match its size; 32 by 32 pixels need exactly 4096 bytes.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // The pixbuf uses these bytes in place and does not free them, so they must outlive it. The
  // caller owns the returned reference.
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                  8, static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  static_cast<int>(icon.width * 4), nullptr, nullptr);
}

bool set_default_icon(const shell::assets::InterfaceAssets& assets) {
  GdkPixbuf* pixbuf = window_icon_pixbuf(assets);
  if (pixbuf == nullptr) return false;
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  return true;
}

MainWindow::MainWindow(const shell::platform::WindowSpec& spec, MainWindowDeps deps) {
  if (!set_default_icon(*deps.assets)) fatal("the application has no default window icon");
  view_ = std::make_unique<AppWebView>(*deps.assets, *deps.opener, deps.ipc_workers, deps.view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) fatal("failed to build the window \"main\"");
  // A reference of its own besides GTK's, so window_ stays a valid pointer through
  // gtk_widget_destroy until the destructor's unref.
  window_ = GTK_WINDOW(g_object_ref_sink(window));
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_role(window_, spec.label.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
  gtk_widget_show(view_->widget());

  // TRUE stops GTK's default answer to a close request, which destroys the window; FALSE lets it
  // happen.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return shell::app::on_main_window_event(*static_cast<MainWindow*>(self),
                                                             shell::app::WindowEvent::CloseRequested)
                                ? TRUE
                                : FALSE;
                   }),
                   this);
  // The press that a drag region's startDragging call follows.
  g_signal_connect(view_->widget(), "button-press-event", G_CALLBACK(remember_press), &last_press_);

  if (deps.on_loaded) {
    // Moved into the member before connecting, because the handler keeps its address and deps ends
    // with the constructor. The handler runs after each finished load of an app address, reloads
    // included.
    on_loaded_ = std::move(deps.on_loaded);
    g_signal_connect(view_->widget(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer loaded) {
                       const char* uri = webkit_web_view_get_uri(view);
                       if (event == WEBKIT_LOAD_FINISHED && uri != nullptr && is_app_address(uri)) {
                         (*static_cast<std::function<void()>*>(loaded))();
                       }
                     }),
                     &on_loaded_);
  }
  drop_ = std::make_unique<Drop>();
  drop_->events = deps.drop_events != nullptr ? deps.drop_events : view_.get();
  GtkWidget* target = view_->widget();
  g_signal_connect(target, "drag-motion", G_CALLBACK(Drop::motion), drop_.get());
  g_signal_connect(target, "drag-leave", G_CALLBACK(Drop::leave), drop_.get());
  g_signal_connect(target, "drag-drop", G_CALLBACK(Drop::dropped), drop_.get());
  g_signal_connect(target, "drag-data-received", G_CALLBACK(Drop::received), drop_.get());
}

MainWindow::~MainWindow() {
  // A queued leave holds a raw pointer to drop_, so it must not stay in the loop.
  if (drop_->leave_source != 0) g_source_remove(drop_->leave_source);
  g_signal_handlers_disconnect_by_data(view_->widget(), drop_.get());
  g_signal_handlers_disconnect_by_data(view_->widget(), &last_press_);
  g_signal_handlers_disconnect_by_data(view_->widget(), &on_loaded_);
  g_signal_handlers_disconnect_by_data(window_, this);
  // Taken out of the window before that is destroyed, since destroying a container destroys its
  // children as well.
  gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
  view_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::show() {
  call_on_main([this] { gtk_widget_show(GTK_WIDGET(window_)); });
}

namespace {

// The X server's time now (a round trip); GDK_CURRENT_TIME off X11. Presenting with GDK_CURRENT_TIME would
// use the time of the user's last action in this program, which a window manager that prevents focus
// stealing finds older than the action in the browser, so it would not raise the window.
guint32 server_time(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return GDK_CURRENT_TIME;
  // A window never shown may have no GdkWindow yet, and the server time is asked through one.
  gtk_widget_realize(GTK_WIDGET(window));
  return gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window)));
}

}  // namespace

void MainWindow::show_and_focus() {
  call_on_main([this] {
    // The hand-over's time when the show follows it (within a minute), else the time now.
    const guint32 now = server_time(window_);
    // Server times are 32-bit milliseconds that wrap; the unsigned difference stays right across
    // the wrap: 4294967000 to 500 gives 796 ms, still recent. Off X11 now is 0, so time stays
    // GDK_CURRENT_TIME.
    const bool recent = hand_over_time_ != 0 && now != GDK_CURRENT_TIME && now - hand_over_time_ < 60000;
    const guint32 time = recent ? hand_over_time_ : now;
    // Used once: a later show without a new hand-over takes the current time.
    hand_over_time_ = 0;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, time);
  });
}

void MainWindow::note_hand_over() {
  call_on_main([this] { hand_over_time_ = server_time(window_); });
}

void MainWindow::hide() {
  call_on_main([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

void MainWindow::start_dragging() {
  call_on_main([this] {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // There is no GdkWindow before the window is realized; GDK numbers buttons from 1, so 0 is
    // taken as no press recorded.
    if (surface == nullptr || last_press_.button == 0) return;
    // Only while the button of the last press is still held: a late call must not start a move.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkModifierType mask{};
    gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    // Shifts the mask to the pressed button: 1 gives 256, 3 gives 1024. Buttons above 5 have no
    // mask bit and give 0, so the next test returns.
    const guint held = last_press_.button >= 1 && last_press_.button <= 5
                           ? static_cast<guint>(GDK_BUTTON1_MASK) << (last_press_.button - 1)
                           : 0;
    if ((mask & held) == 0) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x_root,
                               last_press_.y_root, last_press_.time);
  });
}

void MainWindow::open_devtools() {
  call_on_main([this] { view_->open_devtools(); });
}

// Builds once; later calls return the same window and ignore spec. The window gets a copy of
// deps_, so the callbacks it moves out are its own and on_built can still be called here.
shell::platform::Window& MainWindowFactory::build(const shell::platform::WindowSpec& spec) {
  if (!window_) {
    window_ = std::make_unique<MainWindow>(spec, deps_);
    if (deps_.on_built) deps_.on_built(*window_);
    window_->web_view().load_app();
    window_->show();
  }
  return *window_;
}

}  // namespace tessora::desktop
