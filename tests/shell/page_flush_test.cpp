/*
 * Tests the handshake that lets a page finish its writes before the application exits. The page
 * announces itself with the state "ready" through shell.app.exitFlush; flush_before_exit then
 * emits an event to it and waits for the state "done" or for the time limit. The operations and
 * the waiting side share one PageFlush, so an answer given through the table ends the wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops_call.hpp"
#include "shell/app/page_flush.hpp"

namespace tessora::shell::app {
namespace {

using ops::test::call;

// A page that answers the exit event through the operation table, on its own thread, as the window's
// page does through the bridge.
class AnsweringPage final : public platform::WebView {
 public:
  AnsweringPage(bridge::OperationTable& table, bool answers) : table_(table), answers_(answers) {}
  // The answering threads use the table by reference, so they are joined here. A page must
  // therefore be declared after its table, to be destroyed before it.
  ~AnsweringPage() override {
    for (auto& t : threads_) t.join();
  }
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    if (answers_) {
      // Answering from a new thread lets emit return first, so the caller really has to wait for
      // the answer.
      threads_.emplace_back([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the page's writes
        (void)call(table_, "shell.app.exitFlush", R"({"state":"done"})");
      });
    }
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  bridge::OperationTable& table_;
  bool answers_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread> threads_;
};

TEST(PageFlushTest, ExitWaitsForAPageThatOfferedToWriteAndOnlyForIt) {
  struct Case {
    const char* name;
    bool ready;    // the page said "ready"
    bool answers;  // it answers the event
    bool flushed;  // flush_before_exit's result
    std::size_t events;
  };
  // With no page ready the result is true, since there is nothing to wait for; false means that
  // the limit passed without an answer.
  const Case cases[] = {
      {"no page offered: nothing emitted, no wait", false, true, true, 0},
      {"a page that answers", true, true, true, 1},
      {"a page that never answers: the limit ends the wait", true, false, false, 1},
  };
  for (const Case& c : cases) {
    auto flush = std::make_shared<PageFlush>();
    bridge::OperationTable table;
    add_page_flush_operations(table, flush);
    AnsweringPage page(table, c.answers);
    if (c.ready) {
      EXPECT_EQ(call(table, "shell.app.exitFlush", R"({"state":"ready"})").status, 200) << c.name;
    }
    EXPECT_EQ(flush->ready(), c.ready) << c.name;
    // The limit is ten times the page's delay of 30 ms, which leaves room for a slow machine,
    // while the silent page uses it up.
    EXPECT_EQ(flush->flush_before_exit(page, std::chrono::milliseconds(300)), c.flushed) << c.name;
    ASSERT_EQ(page.events().size(), c.events) << c.name;
    if (c.events > 0) {
      EXPECT_EQ(page.events()[0], "app://exit-flush null") << c.name;
    }
  }
}

TEST(PageFlushTest, APumpRunsWhileWaitingAndAnAnswerFromThePumpEndsIt) {
  auto flush = std::make_shared<PageFlush>();
  bridge::OperationTable table;
  add_page_flush_operations(table, flush);
  AnsweringPage page(table, false);
  (void)call(table, "shell.app.exitFlush", R"({"state":"ready"})");
  int pumped = 0;
  // The pump answers on the waiting thread itself, so flush_before_exit must not hold a lock the
  // operation needs while it pumps. The long limit leaves the answer as the expected end of the
  // wait.
  EXPECT_TRUE(flush->flush_before_exit(page, std::chrono::seconds(30), [&] {
    if (++pumped == 3) (void)call(table, "shell.app.exitFlush", R"({"state":"done"})");
  }));
  // Exactly three calls: once the answer is in, the pump is not run again.
  EXPECT_EQ(pumped, 3);
}

TEST(PageFlushTest, OtherStatesAreRefused) {
  auto flush = std::make_shared<PageFlush>();
  bridge::OperationTable table;
  add_page_flush_operations(table, flush);
  // These are a missing state, an unknown one, a wrong type, a list instead of an object, and text
  // that is not JSON. None of them may mark the page as ready.
  for (const char* args : {R"({})", R"({"state":"later"})", R"({"state":1})", "[]", "not json"}) {
    EXPECT_EQ(call(table, "shell.app.exitFlush", args).status, 400) << args;
  }
  EXPECT_FALSE(flush->ready());
}

}  // namespace
}  // namespace tessora::shell::app
