// tessora-sync: the desktop program.
//
// In test-hook builds, "--automation" lets WebKitWebDriver drive the window's view, and
// TESSORA_TEST_BRIDGE_PORT with TESSORA_TEST_BRIDGE_TOKEN also serves the test bridge.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "linux/gtk_main.hpp"
#include "linux/gtk_shell_builder.hpp"
#include "linux/process_control.hpp"
#include "linux/single_instance.hpp"
#include "shell/app/run.hpp"
#include "support/private_files.hpp"
#include "support/process_memory.hpp"

namespace {

int program_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string file = tessora::desktop::program_file();
  // This thread is the GTK thread from here on: work handed over by any other thread waits for it.
  tessora::desktop::hold_main_context();
  // One instance per user, taken before anything is built: a later start hands its arguments over and ends.
  auto* guard = new tessora::desktop::SocketInstanceGuard();
  static tessora::desktop::GtkShellBuilder* builder = nullptr;  // read by the hand-over callback
  if (!guard->acquire(args, [](const std::vector<std::string>& argv, const std::string& cwd) {
        if (builder != nullptr) builder->on_second_instance(argv, cwd);
      })) {
    return 0;
  }
  g_set_prgname("tessora-sync");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tessora-sync: cannot open the display\n");
    return 1;
  }
  // Lives until the process ends: worker threads may still hold its parts when main returns.
  builder = new tessora::desktop::GtkShellBuilder(args);
  tessora::desktop::watch_display_loss([] { builder->exit_after_display_loss(); });
  const int code = tessora::shell::app::run(*builder, std::cerr);
  if (builder->restart_requested()) {
    std::cout.flush();
    delete guard;  // the restarted program takes the lock again
    std::cerr << tessora::desktop::exec_program(file, args) << std::endl;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file, socket or thread: the program's files and the engine's are the user's alone.
  tessora::support::restrict_new_files();
  tessora::support::cap_malloc_arenas();
  const int code = program_entry(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
