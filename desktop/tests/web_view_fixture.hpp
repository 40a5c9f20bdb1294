// Helpers for tests of the window and its web view: GTK started once per process, the main loop run until
// a condition holds (or a generous limit passes, so a broken build fails instead of hanging), and page code
// run through webkit_web_view_call_async_javascript_function with its JSON result.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tessora::desktop::test {

inline void ensure_gtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready) << "no display";
}

// Iterates the default main context until `done` or `limit`; the last value of `done`.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Lets queued main-loop work run (no waiting for anything in particular).
inline void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A real click (press and release) of `button` at `x`, `y` of the widget, as user input.
inline void click_at(GtkWidget* widget, double x, double y, guint button = 1) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = button;
      event->button.state = type == GDK_BUTTON_RELEASE ? (GDK_BUTTON1_MASK << (button - 1)) : 0;
    }
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

// A key typed on the widget (press and release) with the modifiers of `state`, as user input.
inline void type_key(GtkWidget* widget, guint keyval, guint state = 0) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) &&
      count > 0) {
    code = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

struct ScriptResult {
  std::optional<std::string> json;  // the value as JSON text ("undefined" has none)
  std::string error;                // the exception's text when it threw
};

// Runs `body` as the body of an async function (it may await; its return value is the result). `limit`
// only keeps a broken build from hanging: a script whose work grows with the machine's load gives more.
inline ScriptResult run_script(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  struct Pending {
    bool done = false;
    ScriptResult result;
  } pending;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer p) {
        auto* state = static_cast<Pending*>(p);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (error != nullptr) {
          state->result.error = error->message;
          g_error_free(error);
        } else if (value != nullptr) {
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) state->result.json = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        state->done = true;
      },
      &pending);
  EXPECT_TRUE(run_until([&] { return pending.done; }, limit)) << "script did not finish: " << body;
  return pending.result;
}

// Waits until the view finished loading a page.
inline bool wait_loaded(WebKitWebView* view) {
  return run_until(
      [view] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
}

}  // namespace tessora::desktop::test
