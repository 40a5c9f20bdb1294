#include "linux/gtk_main.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/build_config.hpp"

namespace tessora::desktop {

namespace {

// The thread that holds the context for the program; unset in tests that run loops of their own.
std::atomic<std::thread::id> holder{};

void check_thread() {
  const std::thread::id expected = holder.load();
  if (expected == std::thread::id() || expected == std::this_thread::get_id()) return;
  std::fputs("tessora-sync: main-thread work ran on another thread\n", stderr);
#if TESSORA_TEST_HOOKS_BUILD
  std::abort();
#endif
}

}  // namespace

MainContextHere::MainContextHere() {
  owner_ = is_main_thread();
  // Only the process's first thread: a worker that took a free context would run GTK work itself.
  if (!owner_ && ::gettid() == ::getpid()) taken_ = g_main_context_acquire(g_main_context_default()) != 0;
}

MainContextHere::~MainContextHere() {
  if (taken_) g_main_context_release(g_main_context_default());
}

void on_main(std::function<void()> work) {
  if (MainContextHere here; here.held()) {
    work();
    return;
  }
  // Never g_main_context_invoke: with nobody owning the context it would run the work right here.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        check_thread();
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool is_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != 0;
}

void hold_main_context() {
  if (g_main_context_acquire(g_main_context_default())) holder = std::this_thread::get_id();
}

void release_main_context() {
  if (holder.load() != std::this_thread::get_id()) return;
  holder = std::thread::id();
  g_main_context_release(g_main_context_default());
}

}  // namespace tessora::desktop
