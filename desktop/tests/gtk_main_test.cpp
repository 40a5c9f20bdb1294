#include "linux/gtk_main.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessora::desktop {
namespace {

TEST(GtkMainTest, WorkFromAWorkerRunsOnTheMainThreadAndItsResultComesBack) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int answer = 0;
  bool ran_on_main = false;
  std::jthread worker([&] {
    answer = call_on_main([&] {
      ran_on_main = is_main_thread();
      return 42;
    });
    on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(ran_on_main);
  EXPECT_FALSE(is_main_thread());  // the loop no longer runs here
}

// Work handed over while no loop runs (before the program's loop starts, after it ended) waits for the main
// thread instead of running on the worker; with the context held, a worker's call waits for an iteration.
TEST(GtkMainTest, WorkFromAWorkerWhileNoLoopRunsWaitsForTheMainThread) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "context held by the main thread" : "context owned by nobody");
    if (held) hold_main_context();
    const auto main_id = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<bool> off_main{false};
    std::jthread worker([&] {
      for (int i = 0; i < 3; ++i) {
        on_main([&] {
          if (std::this_thread::get_id() != main_id) off_main = true;
          ++ran;
        });
      }
    });
    worker.join();
    EXPECT_EQ(ran.load(), 0) << "ran on the worker while no loop ran";
    std::atomic<int> answer{0};
    std::jthread asking(
        [&] { answer = call_on_main([&] { return std::this_thread::get_id() == main_id ? 7 : -1; }); });
    const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while ((ran.load() < 3 || answer.load() == 0) && g_get_monotonic_time() < give_up) {
      g_main_context_iteration(nullptr, FALSE);
    }
    asking.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_FALSE(off_main.load());
    EXPECT_EQ(answer.load(), 7);
    if (held) {
      EXPECT_TRUE(is_main_thread());
      release_main_context();
    }
    EXPECT_FALSE(is_main_thread());
  }
}

}  // namespace
}  // namespace tessora::desktop
