#include "vexl_core/gather.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

vexl_core::awaitable<int> trivial(int value) { co_return value; }

vexl_core::awaitable<void> gather_n(int n, long* sum) {
  std::vector<vexl_core::awaitable<int>> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) tasks.push_back(trivial(i));
  for (int v : co_await vexl_core::gather(std::move(tasks))) *sum += v;
}

// Per-task cost of spawning and joining trivial coroutines. One event loop
// serves every round, so the time is the gather's, not the loop's set-up;
// bench/python_reference/compare_gather.py runs asyncio.gather alongside.
void BM_GatherTrivialCoroutines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  long sum = 0;
  boost::asio::io_context context;
  for (auto _ : state) {
    boost::asio::co_spawn(context, gather_n(n, &sum), boost::asio::detached);
    context.run();
    context.restart();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatherTrivialCoroutines)->RangeMultiplier(10)->Range(10, 1000);

}  // namespace
