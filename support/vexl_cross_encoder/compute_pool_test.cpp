#include "vexl_cross_encoder/compute_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexl_cross_encoder {
namespace {

TEST(ComputePool, RunsEveryTaskOnceOnItsThreads) {
  for (const std::size_t threads : {1u, 2u, 5u}) {
    ComputePool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> thread_out_of_range = false;
      pool.run(count, [&](std::size_t i, std::size_t thread) {
        ++runs[i];
        if (thread >= threads) thread_out_of_range = true;
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << threads << " threads, task " << i;
      EXPECT_FALSE(thread_out_of_range);
    }
  }
}

TEST(ComputePool, OneThreadComputesOnTheCaller) {
  ComputePool pool(1);
  const auto caller = std::this_thread::get_id();
  pool.run(10, [&](std::size_t, std::size_t thread) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(thread, 0u);
  });
}

// The first failure comes back to the caller once every task has ended; the
// pool serves the next call.
TEST(ComputePool, RethrowsAFailureAndStaysUsable) {
  for (const std::size_t threads : {1u, 4u}) {
    ComputePool pool(threads);
    std::atomic<int> started = 0;
    EXPECT_THROW(pool.run(10'000,
                          [&](std::size_t i, std::size_t) {
                            ++started;
                            if (i == 5) throw std::runtime_error("task 5");
                          }),
                 std::runtime_error);
    // On the caller alone the failure stops the run at once; with workers,
    // how many tasks others start before they see it depends on timing.
    if (threads == 1) {
      EXPECT_EQ(started, 6);
    }
    std::atomic<int> ran = 0;
    pool.run(100, [&](std::size_t, std::size_t) { ++ran; });
    EXPECT_EQ(ran, 100);
  }
}

TEST(ComputePool, CallersOnSeveralThreadsTakeTurns) {
  ComputePool pool(3);
  std::atomic<int> total = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) pool.run(20, [&](std::size_t, std::size_t) { ++total; });
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(total, 4 * 50 * 20);
}

}  // namespace
}  // namespace vexl_cross_encoder
