// Weighted reciprocal rank fusion against its lower bound: one pass of hash-map
// accumulation over the same ids. Lists draw distinct ids from one pool of
// twice the list length, so they overlap the way retriever results do.
//
// With VEXL_RANK_FUSION_INPUT=<file> (one list per line, ids separated by
// spaces) the binary also fuses that file's lists with equal weights; the
// Python comparison in bench/python_reference uses it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "vexl_core/chunk.hpp"
#include "vexl_retrieval/utils/rank_fusion.hpp"

namespace {

using vexl_core::Chunk;
using Lists = std::vector<std::vector<Chunk>>;

// Partial Fisher-Yates over the pool with a fixed-seed generator, so every run
// fuses the same lists.
Lists make_lists(std::size_t list_count, std::size_t items) {
  const std::size_t pool_size = 2 * items;
  std::vector<std::string> pool(pool_size);
  for (std::size_t i = 0; i < pool_size; ++i) pool[i] = "doc-" + std::to_string(i);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::size_t> order(pool_size);
  Lists lists(list_count);
  for (auto& list : lists) {
    std::iota(order.begin(), order.end(), 0);
    list.reserve(items);
    for (std::size_t i = 0; i < items; ++i) {
      std::swap(order[i], order[i + next() % (pool_size - i)]);
      list.push_back(Chunk{.id = pool[order[i]], .content = "text"});
    }
  }
  return lists;
}

// Frees a vector's storage now: `v = {}` keeps it until `v` goes out of
// scope, which may be inside the timing.
template <class T>
void free_now(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

std::vector<double> equal_weights(std::size_t list_count) {
  return std::vector<double>(list_count, 1.0 / static_cast<double>(list_count));
}

void set_counters(benchmark::State& state, const Lists& lists) {
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["total_items"] = static_cast<double>(total);
}

void BM_WeightedReciprocalRank(benchmark::State& state) {
  const auto lists = make_lists(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto weights = equal_weights(lists.size());
  for (auto _ : state) {
    auto fused = vexl_retrieval::utils::weighted_reciprocal_rank(lists, weights, 60, true);
    benchmark::DoNotOptimize(fused.data());
  }
  set_counters(state, lists);
}

// The form the fusion strategies use: the lists are theirs, so the survivors
// are moved out. A fresh copy of the input is made outside the timing.
void BM_WeightedReciprocalRankMoved(benchmark::State& state) {
  const auto lists = make_lists(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto weights = equal_weights(lists.size());
  for (auto _ : state) {
    state.PauseTiming();
    Lists input = lists;
    state.ResumeTiming();
    auto fused = vexl_retrieval::utils::weighted_reciprocal_rank(std::move(input), weights, 60, true);
    benchmark::DoNotOptimize(fused.data());
    state.PauseTiming();
    free_now(fused);
    free_now(input);
    state.ResumeTiming();
  }
  set_counters(state, lists);
}

// What any fusion must do at least: read every id once and add its term, in
// a general-purpose hash map sized for the longest list.
std::size_t lower_bound_pass(const Lists& lists, const std::vector<double>& weights) {
  std::size_t longest = 0;
  for (const auto& list : lists) longest = std::max(longest, list.size());
  boost::unordered_flat_map<std::string_view, double> scores;
  scores.reserve(longest);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    for (std::size_t p = 0; p < lists[l].size(); ++p) {
      scores[lists[l][p].id] += weights[l] / (static_cast<double>(p + 1) + 60.0);
    }
  }
  return scores.size();
}

void BM_HashMapLowerBound(benchmark::State& state) {
  const auto lists = make_lists(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto weights = equal_weights(lists.size());
  for (auto _ : state) benchmark::DoNotOptimize(lower_bound_pass(lists, weights));
  set_counters(state, lists);
}

void grid(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"lists", "items"})
      ->ArgsProduct({{2, 10, 50}, {10, 100, 1000, 10000, 100000}})
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WeightedReciprocalRank)->Apply(grid);
BENCHMARK(BM_WeightedReciprocalRankMoved)->Apply(grid);
BENCHMARK(BM_HashMapLowerBound)->Apply(grid);

Lists read_lists(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Lists lists;
  for (std::string line; std::getline(in, line);) {
    auto& list = lists.emplace_back();
    std::istringstream words(line);
    for (std::string id; words >> id;) list.push_back(Chunk{.id = id, .content = "text"});
  }
  return lists;
}

// Each round works on a fresh copy of `lists`, made and freed outside the
// timing, so that the fusion may move its survivors out, as the Python
// reference hands back the input's own items. The lower bound goes through
// the same rounds, so both start from the same state of the caches.
template <class Pass>
void on_fresh_copies(benchmark::State& state, const Lists& lists, Pass pass) {
  const auto weights = equal_weights(lists.size());
  for (auto _ : state) {
    state.PauseTiming();
    Lists input = lists;
    state.ResumeTiming();
    pass(input, weights);
    state.PauseTiming();
    free_now(input);
    state.ResumeTiming();
  }
  set_counters(state, lists);
}

const bool file_benchmark_registered = [] {
  const char* path = std::getenv("VEXL_RANK_FUSION_INPUT");
  if (path == nullptr) return false;
  benchmark::RegisterBenchmark("BM_WeightedReciprocalRank_FromFile", [lists = read_lists(path)](benchmark::State& state) {
    on_fresh_copies(state, lists, [&state](Lists& input, const std::vector<double>& weights) {
      auto fused = vexl_retrieval::utils::weighted_reciprocal_rank(std::move(input), weights, 60, true);
      benchmark::DoNotOptimize(fused.data());
      state.PauseTiming();
      free_now(fused);
      state.ResumeTiming();
    });
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_HashMapLowerBound_FromFile", [lists = read_lists(path)](benchmark::State& state) {
    on_fresh_copies(state, lists, [](Lists& input, const std::vector<double>& weights) {
      benchmark::DoNotOptimize(lower_bound_pass(input, weights));
    });
  })->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
