/*
 * Tests gather and AsyncLock with real timers on an Asio event loop. They cover result order
 * against completion order, which failure is rethrown, and how cancelling the caller reaches
 * children and overrides an earlier failure. Cancellation tests run their own io_context, with a
 * cancellation_signal bound to the spawned coroutine and a timer that emits it. Delays fix the
 * order of events.
 */
#include "vexl_core/gather.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vexl_core/async_lock.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// When the awaiting coroutine is cancelled, the timer wait is aborted and throws.
awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// When given, finished records completion order apart from result order.
awaitable<int> value_after(int value, std::chrono::milliseconds delay, std::vector<int>* finished) {
  co_await sleep_for(delay);
  if (finished) finished->push_back(value);
  co_return value;
}

awaitable<int> fail_after(std::string message, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error(message);
}

TEST(Gather, EmptyInputReturnsAtOnce) {
  EXPECT_TRUE(vexl_testing::run(gather(std::vector<awaitable<int>>{})).empty());
  // The void overload has its own early return for empty input.
  vexl_testing::run(gather(std::vector<awaitable<void>>{}));
}

TEST(Gather, KeepsInputOrderWhenCompletionOrderIsReversed) {
  std::vector<int> finished;
  std::vector<awaitable<int>> tasks;
  tasks.push_back(value_after(1, 30ms, &finished));
  tasks.push_back(value_after(2, 20ms, &finished));
  tasks.push_back(value_after(3, 1ms, &finished));
  EXPECT_EQ(vexl_testing::run(gather(std::move(tasks))), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(finished, (std::vector<int>{3, 2, 1}));
}

TEST(Gather, RethrowsFirstFailureInTimeAfterSiblingsFinish) {
  std::vector<int> finished;
  std::vector<awaitable<int>> tasks;
  tasks.push_back(fail_after("late", 20ms));
  tasks.push_back(value_after(7, 30ms, &finished));
  // Index 2 fails first at 1ms and index 0 at 20ms; finish walks the completion order, so "early"
  // wins even though "late" comes first in the input.
  tasks.push_back(fail_after("early", 1ms));
  try {
    vexl_testing::run(gather(std::move(tasks)));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "early");
  }
  // The 30ms sibling still ran to its end: gather waits for every task before rethrowing.
  EXPECT_EQ(finished, (std::vector<int>{7}));
}

TEST(Gather, CancellingTheCallerCancelsEveryChild) {
  asio::io_context context;
  asio::cancellation_signal signal;
  int cancelled_children = 0;
  auto child = [&]() -> awaitable<int> {
    try {
      co_await sleep_for(10s);
    } catch (...) {
      // Counts only children that end by cancellation, then rethrows so gather sees the abort.
      if (is_cancellation(std::current_exception())) ++cancelled_children;
      throw;
    }
    co_return 0;
  };
  auto parent = [&]() -> awaitable<void> {
    std::vector<awaitable<int>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(child());
    co_await gather(std::move(tasks));
  };
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(context, parent(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   done = true;
                 }));
  asio::steady_timer trigger(context, 5ms);
  // At 5ms a terminal cancellation reaches the parent and, through the parallel group, each
  // sleeping child.
  trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  context.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_EQ(cancelled_children, 3);
  // This is far below the children's 10s sleep, so they were aborted rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A task that failed before the caller was cancelled must not hide the
// cancellation: the caller learns that it was cancelled, not that a task failed.
TEST(Gather, EndsWithTheCancellationWhenATaskFailedBeforeIt) {
  asio::io_context context;
  asio::cancellation_signal signal;
  bool sibling_cancelled = false;
  auto sibling = [&]() -> awaitable<int> {
    try {
      co_await sleep_for(10s);
    } catch (...) {
      sibling_cancelled = is_cancellation(std::current_exception());
      throw;
    }
    co_return 0;
  };
  auto parent = [&]() -> awaitable<void> {
    std::vector<awaitable<int>> tasks;
    // This task ends first, at 1ms, well before the 20ms cancellation, so finish would rethrow its
    // error without the cancellation check.
    tasks.push_back(fail_after("early", 1ms));
    tasks.push_back(sibling());
    co_await gather(std::move(tasks));
  };
  std::exception_ptr outcome;
  asio::co_spawn(context, parent(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
  asio::steady_timer trigger(context, 20ms);
  trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  EXPECT_TRUE(sibling_cancelled);
  // The outcome is the cancellation, not the runtime_error "early".
  EXPECT_TRUE(is_cancellation(outcome));
}

TEST(AsyncLock, ServesWaitersInArrivalOrderOneAtATime) {
  AsyncLock lock;
  std::vector<std::string> events;
  auto worker = [&](std::string name) -> awaitable<int> {
    auto guard = co_await lock.scoped();
    events.push_back(name + "+");
    // Sleeping while holding the lock lets b and c arrive and queue before a releases it.
    co_await sleep_for(2ms);
    events.push_back(name + "-");
    co_return 0;
  };
  std::vector<awaitable<int>> tasks;
  tasks.push_back(worker("a"));
  tasks.push_back(worker("b"));
  tasks.push_back(worker("c"));
  vexl_testing::run(gather(std::move(tasks)));
  EXPECT_EQ(events, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  // Once c's guard goes out of scope with no waiters left, locked_ is cleared.
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, CancelledWaiterLeavesTheQueue) {
  asio::io_context context;
  AsyncLock lock;
  asio::cancellation_signal signal;
  bool second_got_it = false;
  std::exception_ptr waiter_outcome;
  // Holds the lock from the start until 20ms.
  asio::co_spawn(context, [&]() -> awaitable<void> {
    auto guard = co_await lock.scoped();
    co_await sleep_for(20ms);
  }, asio::detached);
  asio::co_spawn(context, [&]() -> awaitable<void> {
    // Queues at 1ms, ahead of the third coroutine at 2ms, and is cancelled at 5ms while still
    // waiting.
    co_await sleep_for(1ms);
    co_await lock.lock();
    ADD_FAILURE() << "cancelled waiter took the lock";
  }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { waiter_outcome = e; }));
  asio::co_spawn(context, [&]() -> awaitable<void> {
    co_await sleep_for(2ms);
    auto guard = co_await lock.scoped();
    second_got_it = true;
  }, asio::detached);
  asio::steady_timer trigger(context, 5ms);
  trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  EXPECT_TRUE(is_cancellation(waiter_outcome));
  EXPECT_TRUE(second_got_it);
  // When the holder releases at 20ms, the lock skips the removed waiter and goes to the third
  // coroutine, which then releases it.
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace vexl_core
