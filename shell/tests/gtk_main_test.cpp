/*
 * Checks that a worker thread can run a function on the thread that iterates the main loop and get
 * its value back. The test thread plays the main thread while g_main_loop_run blocks, and the
 * worker ends that loop as its last step.
 */
#include "linux/gtk_main.hpp"

#include <glib.h>
#include <gtest/gtest.h>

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
    // Comes after the answer is stored, so the loop is still running while call_on_main waits for
    // its result.
    on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(ran_on_main);
  EXPECT_FALSE(is_main_thread());  // the loop no longer runs here
}

}  // namespace
}  // namespace tessora::desktop
