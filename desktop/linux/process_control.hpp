// Process control of the GTK program: an exit request (from the interface, the tray, SIGTERM, SIGINT or
// SIGHUP) ends the main loop, whose caller then takes the normal exit (the exit handler) and returns the
// code; a restart is that exit followed by `exec_self`. The loss of the X11 display (the server went away, as
// at the end of a session) cannot wait for the loop: `watch_display_loss` runs the caller's exit there.
//
// Thread safety: request_exit and restart from any thread; watch_signals, run and exec_self on the main
// thread.
#pragma once

#include <glib.h>

#include <atomic>
#include <string>
#include <vector>

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

class LoopProcessControl final : public shell::platform::ProcessControl {
 public:
  LoopProcessControl();
  ~LoopProcessControl() override;
  LoopProcessControl(const LoopProcessControl&) = delete;
  LoopProcessControl& operator=(const LoopProcessControl&) = delete;

  // The first request's code wins; later ones change nothing.
  void request_exit(int code) override;
  void restart() override;

  // SIGTERM, SIGINT and SIGHUP request the exit with code 0.
  void watch_signals();
  // Runs the default main context until an exit is requested; its code (a request made before counts).
  [[nodiscard]] int run();
  [[nodiscard]] bool restart_requested() const { return restart_.load(); }

 private:
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> requested_{false};
  std::atomic<bool> restart_{false};
  std::atomic<int> code_{0};
  guint signal_sources_[3] = {0, 0, 0};
};

// Exit code of the program when its display went away.
inline constexpr int kDisplayLostExitCode = 1;

// When the connection to the X11 display breaks, `on_lost` runs on the thread that noticed it (the main
// thread, inside a GDK call) instead of GDK's immediate exit. REQUIRES: `on_lost` does not return (it ends
// the process) and makes no GTK call; GDK initialised; main thread. Other display kinds: nothing.
void watch_display_loss(void (*on_lost)());

// The program's own file as this process was started from it (read before anything can replace it).
[[nodiscard]] std::string program_file();

// Replaces the process with the program at `file` (by path, so an installed update starts) and the same
// arguments; returns only when that fails (its text).
[[nodiscard]] std::string exec_program(const std::string& file, const std::vector<std::string>& argv);

}  // namespace tessora::desktop
