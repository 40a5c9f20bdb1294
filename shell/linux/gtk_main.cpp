/*
 * Passes work to the thread that owns GLib's default main context and tells a caller whether it is
 * on that thread.
 */
#include "linux/gtk_main.hpp"

#include <glib.h>

namespace tessora::desktop {

// The std::function goes to the heap because GLib carries a bare pointer; GLib calls the second
// lambda to delete it once the work is done. A caller that already owns the context gets the work
// run before on_main returns.
void on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes this a one-shot: any other value would run the same work again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != 0;
}

}  // namespace tessora::desktop
