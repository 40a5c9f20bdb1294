// The bridge router's network pool: fetches that hang hold only that pool, never the caller's threads.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "router_fixture.hpp"
#include "shell/bridge/router.hpp"

namespace tessora::shell::bridge {
namespace {

// A gate the hung operations wait on.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(RouterNetworkPool, HungFetchesHoldNeitherTheCallerNorOtherOperations) {
  test_support::BareDispatcher bare;
  auto gate = std::make_shared<Gate>();
  OperationTable table;
  table["shell.http.fetch"] = [gate](const Request&) {
    gate->wait();
    return success_json("\"fetched\"");
  };
  table["shell.os.locale"] = [](const Request&) { return success_json("\"en-US\""); };
  asio::thread_pool network(2);
  const Router router(bare.dispatcher, std::move(table), {}, network.get_executor());

  // More hung fetches than the network pool has threads: every route() call returns at once.
  constexpr int kFetches = 6;
  std::atomic<int> answered{0};
  for (int i = 0; i < kFetches; ++i) {
    router.route(Request{"shell.http.fetch", {}, "{}"}, [&](Reply reply) {
      EXPECT_EQ(reply.body, "\"fetched\"");
      ++answered;
    });
  }
  EXPECT_EQ(answered.load(), 0);
  // Other operations and commands are answered meanwhile.
  EXPECT_EQ(router.call(Request{"shell.os.locale", {}, "{}"}).body, "\"en-US\"");
  EXPECT_EQ(router.call(Request{"get_subdirs", {}, "{}"}).body, "\"Command get_subdirs not found\"");
  {
    // The pool is bounded: only its two threads run fetches.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->waiting == 2; }));
    EXPECT_EQ(gate->waiting, 2);
  }
  gate->release();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < kFetches && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answered.load(), kFetches);
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->waiting, kFetches);
}

}  // namespace
}  // namespace tessora::shell::bridge
