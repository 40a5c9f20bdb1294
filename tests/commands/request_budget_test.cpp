// The budget of request text in flight: what fits is taken, the rest waits in order, one request is always
// taken alone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands/request_budget.hpp"

namespace tessora::commands {
namespace {

using Ticket = RequestBudget::Ticket;

// Waits (without a time limit of its own) until `budget` has `count` requests waiting.
void until_waiting(const RequestBudget& budget, std::size_t count) {
  while (budget.waiting() != count) std::this_thread::yield();
}

TEST(RequestBudgetConcurrencyTest, WhatDoesNotFitWaitsUntilATicketIsGivenBack) {
  RequestBudget budget(100);
  Ticket a = budget.acquire(60);
  Ticket b = budget.acquire(40);
  EXPECT_EQ(budget.held(), 100u);

  auto c = std::async(std::launch::async, [&] { return budget.acquire(30); });
  until_waiting(budget, 1);
  EXPECT_EQ(c.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  b.release();
  Ticket got = c.get();
  EXPECT_EQ(got.bytes(), 30u);
  EXPECT_EQ(budget.held(), 90u);
  a.release();
  got.release();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestBudgetConcurrencyTest, ARequestLargerThanTheBudgetIsTakenAloneAndLaterOnesWaitBehindIt) {
  RequestBudget budget(100);
  Ticket small = budget.acquire(10);
  std::vector<int> order;
  std::mutex order_mutex;
  std::optional<Ticket> big_ticket;
  budget.acquire_async(500, [&](Ticket t) {
    std::lock_guard lock(order_mutex);
    order.push_back(500);
    big_ticket.emplace(std::move(t));
  });
  // Fits beside the first one, but comes after the large one: it waits too.
  std::optional<Ticket> later_ticket;
  budget.acquire_async(5, [&](Ticket t) {
    std::lock_guard lock(order_mutex);
    order.push_back(5);
    later_ticket.emplace(std::move(t));
  });
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_TRUE(order.empty());

  small.release();  // the large one is taken now, on this thread
  ASSERT_EQ(order, std::vector<int>{500});
  EXPECT_EQ(budget.held(), 500u);
  big_ticket->release();
  ASSERT_EQ(order, (std::vector<int>{500, 5}));
  EXPECT_EQ(budget.held(), 5u);
}

TEST(RequestBudgetConcurrencyTest, AnAsyncRequestThatFitsIsTakenBeforeTheCallReturns) {
  RequestBudget budget(100);
  bool taken = false;
  budget.acquire_async(100, [&](Ticket t) {
    taken = true;
    EXPECT_EQ(t.bytes(), 100u);
  });
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.held(), 0u);  // the ticket was dropped in the callback
}

TEST(RequestBudgetConcurrencyTest, ManyThreadsNeverHoldMoreThanTheBudgetBesideOneRequest) {
  constexpr std::size_t kCapacity = 1000;
  RequestBudget budget(kCapacity);
  std::atomic<std::size_t> in_use{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::size_t bytes = 50 + static_cast<std::size_t>((t * 37 + i * 101) % 900);
        Ticket ticket = budget.acquire(bytes);
        const std::size_t now = in_use.fetch_add(bytes) + bytes;
        if (now > kCapacity && now != bytes) over = true;
        std::this_thread::yield();
        in_use.fetch_sub(bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace tessora::commands
