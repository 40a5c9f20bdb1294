/*
 * Ends, restarts and watches over the process around one GLib main loop. Exit requests and signals
 * meet in request_exit, which records the first code and queues the quit; run then returns that
 * code to its caller. A lost X11 display bypasses the loop, since Xlib does not let the program go
 * on after it.
 */
#include "linux/process_control.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

// Last: Xlib defines macros (Bool, None, Status) that clash with names in other headers.
#include <gdk/gdkx.h>

namespace tessora::desktop {

LoopProcessControl::LoopProcessControl() : loop_(g_main_loop_new(nullptr, FALSE)) {}

LoopProcessControl::~LoopProcessControl() {
  for (guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  g_main_loop_unref(loop_);
}

void LoopProcessControl::request_exit(int code) {
  bool expected = false;
  if (!requested_.compare_exchange_strong(expected, true)) return;
  // Stored before the quit is queued, so run finds the code once the loop ends. The queued source
  // holds its own reference to the loop, dropped when the source is destroyed.
  code_ = code;
  // Queued, so the quit reaches a loop that runs (one quit before g_main_loop_run would be lost).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

void LoopProcessControl::restart() {
  if (requested_.load()) return;
  // Set before the exit is requested, so the caller of run sees it when the loop returns.
  restart_ = true;
  request_exit(0);
}

void LoopProcessControl::watch_signals() {
  const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    if (signal_sources_[i] != 0) continue;
    signal_sources_[i] = g_unix_signal_add(
        signals[i],
        [](gpointer self) -> gboolean {
          static_cast<LoopProcessControl*>(self)->request_exit(0);
          // Keeps the source installed, so its id stays valid for the destructor to remove. GLib
          // runs this callback from the main loop, not inside the signal handler, so it may
          // allocate and lock.
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

int LoopProcessControl::run() {
  g_main_loop_run(loop_);
  return code_.load();
}

namespace {
void (*display_lost)() = nullptr;

int on_io_error(Display*) {
  if (display_lost != nullptr) display_lost();
  _exit(kDisplayLostExitCode);  // Xlib would exit if the handler returned
}
}  // namespace

void watch_display_loss(void (*on_lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  display_lost = on_lost;
  XSetIOErrorHandler(on_io_error);
}

std::string program_file() {
  std::error_code ec;
  // Once the file is replaced or deleted, Linux appends " (deleted)" to this link, so the path has
  // to be read early.
  auto file = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : file.string();
}

std::string exec_program(const std::string& file, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer; the others borrow from `argv`,
  // which outlives the call.
  args.push_back(nullptr);
  ::execv(file.c_str(), args.data());
  return std::string("restart failed: ") + std::strerror(errno);
}

}  // namespace tessora::desktop
