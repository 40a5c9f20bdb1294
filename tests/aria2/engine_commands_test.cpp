// The four engine commands and the lock that serialises them.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "aria2/engine_state.hpp"
#include "aria2/session_files.hpp"
#include "commands/aria2.hpp"
#include "common/test_http_server.hpp"
#include "engine_fixture.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::commands {
namespace {

using namespace std::chrono_literals;
using aria2::test::TempDir;
using aria2::test::TestApp;

// Replies in arrival order, with a label per call.
class Replies {
 public:
  // The returned handler keeps a pointer to this object, so a Replies must outlive the commands it
  // serves. The fixture ensures that by joining its pool before its members go away.
  EngineReplyHandler handler(std::string label) {
    return [this, label = std::move(label)](EngineReply reply) {
      std::lock_guard lock(mutex_);
      items_.emplace_back(label, std::move(reply));
      cv_.notify_all();
    };
  }
  // Counts the replies since construction, not since the last call: after wait_for(1), a
  // wait_for(3) needs only two more. It returns false when the limit passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can index and loop over it while later replies
  // still arrive.
  std::vector<std::pair<std::string, EngineReply>> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, EngineReply>> items_;
};

// Holds the engine lock until released, to show what waits for it.
class LockHolder {
 public:
  // Returns only once the queued operation has begun, so from then on the lock is surely held.
  // Without that wait, a command sent next could still get in first.
  explicit LockHolder(aria2::EngineState& state) {
    state.run_exclusive([this](aria2::Aria2Client&) {
      held_.set_value();
      // Blocks one pool thread until release(), which is why the pools used with it have two
      // threads.
      release_.get_future().wait();
    });
    held_.get_future().wait();
  }
  // May be called once; a second set_value on the same promise throws.
  void release() { release_.set_value(); }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
};

class EngineCommandsTest : public ::testing::Test {
 protected:
  // Builds the client and the lock around it but starts no engine; a test that needs one starts
  // it. The state is an optional because its client must be created first.
  EngineCommandsTest() {
    auto session = aria2::aria2_session_path(app_, "0");
    auto client = aria2::Aria2Client::create(*session, port_, aria2::test::test_timings());
    state_.emplace(std::move(*client), pool_.get_executor());
  }
  ~EngineCommandsTest() override {
    // Whatever engine a test left running is stopped through the lock, like every other operation.
    std::promise<void> done;
    // The lambda refers to the local promise, so the destructor must wait for it before returning.
    state_->run_exclusive([&](aria2::Aria2Client& c) {
      for (const auto& child : c.processes()) EXPECT_TRUE(child->stop(5s));
      done.set_value();
    });
    done.get_future().wait();
    // Joined here, in the body, because handlers still running on the pool use replies_, which
    // would otherwise be destroyed first.
    pool_.join();
  }

  // Declared before state_, which holds its executor, so the pool is destroyed after it. In the
  // same way tmp_ precedes app_, whose data path is built from it.
  asio::thread_pool pool_{2};
  TempDir tmp_;
  TestApp app_{tmp_.path() / "data"};
  std::uint16_t port_ = aria2::test::free_port();
  log::CaptureSink capture_;
  std::optional<aria2::EngineState> state_;
  Replies replies_;
};

// Start, health probe and forced stop against one running aria2c. A successful start or stop
// answers JSON null, a probe answers true or false.
TEST_F(EngineCommandsTest, DriveARealEngineThroughItsLife) {
  start_aria2(*state_, app_, replies_.handler("start"));
  ASSERT_TRUE(replies_.wait_for(1));
  EXPECT_TRUE(replies_.items()[0].second.ok);
  EXPECT_EQ(replies_.items()[0].second.json, "null");
  // The start is answered before the engine has to be listening, so the probe is repeated until it
  // says true. Each try has its own promise and blocks on it, which keeps the captured reference
  // valid.
  ASSERT_TRUE(aria2::test::eventually([&] {
    std::promise<EngineReply> got;
    is_healthy_aria2(*state_, [&](EngineReply r) { got.set_value(std::move(r)); });
    return got.get_future().get().json == "true";
  }));

  // A probe sent while the forced stop runs is answered after it, and sees the engine gone.
  force_shutdown_aria2(*state_, replies_.handler("force"));
  is_healthy_aria2(*state_, replies_.handler("healthy"));
  // Three replies are start, force and healthy; the polling above used its own handler and added
  // none.
  ASSERT_TRUE(replies_.wait_for(3));
  const auto items = replies_.items();
  EXPECT_EQ(items[1].first, "force");
  EXPECT_EQ(items[1].second.json, "null");
  EXPECT_EQ(items[2].first, "healthy");
  // A missing engine is no error for the probe: it succeeds and answers false.
  EXPECT_TRUE(items[2].second.ok);
  EXPECT_EQ(items[2].second.json, "false");
  const auto records = capture_.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const log::Record& r) {
    return r.target == "sync_lib::commands::aria2" && r.message == "Starting aria2c";
  }));
  EXPECT_TRUE(capture_.contains("Force shutting down aria2c"));
}

// Each command fails at a different point: the program cannot be launched, no engine answers the
// request, and the profile id is refused.
TEST_F(EngineCommandsTest, FailuresAnswerTheErrorTextAsAJsonString) {
  TestApp no_engine(tmp_.path() / "data", tmp_.path() / "missing-aria2c");
  start_aria2(*state_, no_engine, replies_.handler("start"));
  force_shutdown_aria2(*state_, replies_.handler("force"));
  switch_aria2_profile(app_, *state_, "../x", replies_.handler("switch"));
  ASSERT_TRUE(replies_.wait_for(3));

  std::map<std::string, EngineReply> by_label;
  // Looked up by label, because a refused switch does not wait for the lock and may be answered
  // before the two commands sent earlier.
  for (auto& [label, reply] : replies_.items()) by_label[label] = reply;
  for (const auto& [label, reply] : by_label) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(reply.ok);
    auto text = json::parse(reply.json);
    // Ends the test before the next line would dereference a failed parse.
    ASSERT_TRUE(text);
    ASSERT_EQ(text->kind(), json::Kind::String);
  }
  EXPECT_EQ(json::parse(by_label["start"].json)->as_string(),
            "failed to start " + (tmp_.path() / "missing-aria2c").string() + ": No such file or directory");
  // Only the beginning is compared, since the address that follows contains a port chosen at run
  // time.
  EXPECT_TRUE(json::parse(by_label["force"].json)->as_string().starts_with("error sending request for url"));
  EXPECT_EQ(json::parse(by_label["switch"].json)->as_string(), aria2::kInvalidOrgIdMessage);
  EXPECT_FALSE(capture_.contains("killed"));
}

TEST_F(EngineCommandsTest, LogLineComesBeforeTheWaitAndRefusedSwitchNeverWaits) {
  LockHolder holder(*state_);
  start_aria2(*state_, app_, replies_.handler("start"));
  // No wait is needed: the line is logged during the call itself, although the start cannot run
  // while the holder has the lock.
  EXPECT_TRUE(capture_.contains("Starting aria2c"));

  // Refused before the lock: answered while the lock is still held, and nothing was created.
  switch_aria2_profile(app_, *state_, "a:b", replies_.handler("switch"));
  // The holder is still blocking, so the one reply that can arrive is from a command that never
  // asked for the lock.
  ASSERT_TRUE(replies_.wait_for(1, 2s));
  EXPECT_EQ(replies_.items()[0].first, "switch");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "data" / "aria2-a:b.session"));

  // A valid target file is created before the lock is taken.
  switch_aria2_profile(app_, *state_, "42", replies_.handler("switch 42"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "data" / "aria2-42.session"));
  // Both start and "switch 42" are still queued, so the refusal remains the only reply.
  EXPECT_EQ(replies_.items().size(), 1u);

  holder.release();
  ASSERT_TRUE(replies_.wait_for(3));
  const auto items = replies_.items();
  // Queued operations run in the order they were sent. Only the labels are compared, not whether
  // the switch succeeded.
  EXPECT_EQ(items[1].first, "start");
  EXPECT_EQ(items[2].first, "switch 42");
}

// Four threads queue 50 operations each behind a held lock, which then must run singly and in each
// thread's own order.
TEST(EngineLockConcurrencyTest, OperationsRunOneAtATimeInOrderAndWaitersHoldNoThread) {
  asio::thread_pool pool(2);
  // Only needed to build the state; the operations here ignore their client and no engine is
  // started.
  auto client = aria2::Aria2Client::create("/tmp/aria2-0.session", aria2::test::free_port());
  ASSERT_TRUE(client);
  aria2::EngineState state(std::move(*client), pool.get_executor());

  LockHolder holder(state);
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  int unguarded = 0;  // touched only under the engine lock; the thread sanitizer checks that
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        state.run_exclusive([&, t, i](aria2::Aria2Client&) {
          const int now = ++active;
          int seen = max_active.load();
          // Raises the maximum to now unless it is already as high. A failed exchange reloads
          // seen, so the comparison is repeated with the current value. Two overlapping operations
          // would leave 2 here instead of 1.
          while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
          }
          ++unguarded;
          {
            std::lock_guard lock(order_mutex);
            // Packs thread and index into one number: operation 17 of thread 3 is 3017. This needs
            // kPerThread to stay at or below 1000.
            order.push_back(t * 1000 + i);
          }
          --active;
        });
      }
    });
  }
  // After the joins all 200 operations have been submitted, so the probe below meets the full
  // queue.
  for (auto& s : submitters) s.join();

  // Two hundred operations wait, yet the pool's second thread is free for other work.
  std::promise<void> ran;
  asio::post(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);

  holder.release();
  std::promise<void> all_done;
  // Queued last, so it runs after the other operations. The pool is then joined before the plain
  // counters and the vector are read without a lock.
  state.run_exclusive([&](aria2::Aria2Client&) { all_done.set_value(); });
  ASSERT_EQ(all_done.get_future().wait_for(120s), std::future_status::ready);
  pool.join();

  EXPECT_EQ(unguarded, kThreads * kPerThread);
  EXPECT_EQ(max_active.load(), 1);
  // Each submitter's operations ran in the order it queued them.
  std::vector<int> last(kThreads, -1);
  for (const int v : order) {
    // For 3017 this compares 17 with the last index seen for thread 3. The start value of -1 lets
    // index 0 pass.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

}  // namespace
}  // namespace tessora::commands
