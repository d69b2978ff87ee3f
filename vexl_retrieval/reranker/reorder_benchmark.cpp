// Reordering a rerank reply over many large chunks: the cost should grow
// linearly, and distinct indexes should move chunks rather than copy them
// (compare with the copying variant, which names every chunk twice).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vexl_retrieval/reranker/reorder.hpp"

namespace {

using vexl_core::Chunk;

std::vector<Chunk> make_chunks(std::size_t n) {
  std::vector<Chunk> chunks;
  chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    chunks.push_back(Chunk{.id = "chunk-" + std::to_string(i),
                           .content = std::string(2048, static_cast<char>('a' + i % 26)),
                           .metadata = {{"source", "doc-" + std::to_string(i / 10)},
                                        {"page", i % 300},
                                        {"tags", {"alpha", "beta", "gamma"}}},
                           .score = 0.5});
  }
  return chunks;
}

nlohmann::ordered_json reversed(std::size_t n, int mentions) {
  auto results = nlohmann::ordered_json::array();
  for (std::size_t i = n; i-- > 0;) {
    for (int m = 0; m < mentions; ++m) results.push_back({{"index", i}, {"relevance_score", 0.1}});
  }
  return results;
}

void run(benchmark::State& state, int mentions) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto chunks = make_chunks(n);
  const auto results = reversed(n, mentions);
  for (auto _ : state) {
    state.PauseTiming();
    auto input = chunks;  // the copy a caller hands over is not what we measure
    state.ResumeTiming();
    auto out = vexl_retrieval::reranker::reorder_by_index(std::move(input), results);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    out.clear();  // freeing is not measured either
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetComplexityN(state.range(0));
}

void BM_ReorderDistinct(benchmark::State& state) { run(state, 1); }
void BM_ReorderEachTwice(benchmark::State& state) { run(state, 2); }

BENCHMARK(BM_ReorderDistinct)->RangeMultiplier(10)->Range(100, 10'000)->Complexity(benchmark::oN);
BENCHMARK(BM_ReorderEachTwice)->RangeMultiplier(10)->Range(100, 10'000)->Complexity(benchmark::oN);

}  // namespace
