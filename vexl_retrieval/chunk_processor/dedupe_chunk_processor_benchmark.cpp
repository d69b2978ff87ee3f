#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vexl_testing/run.hpp"

namespace {

using vexl_core::Chunk;

// n chunks of a few hundred bytes; every tenth repeats an earlier content
// under a new id.
std::vector<Chunk> chunks_with_duplicates(std::size_t n) {
  std::vector<Chunk> chunks;
  chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t source = i % 10 == 9 ? i / 2 : i;
    chunks.push_back(Chunk{.id = "chunk-" + std::to_string(i),
                           .content = "Passage " + std::to_string(source) + ": " + std::string(300, 'x'),
                           .metadata = {{"source", "doc-" + std::to_string(source / 50)}, {"page", source % 50}}});
  }
  return chunks;
}

// Cost per chunk should stay flat as the list grows.
void BM_DedupeTenPercentDuplicates(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto chunks = chunks_with_duplicates(n);
  vexl_retrieval::chunk_processor::DedupeChunkProcessor processor;
  for (auto _ : state) {
    auto result = vexl_testing::run(processor.process_chunks(chunks));
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DedupeTenPercentDuplicates)->RangeMultiplier(10)->Range(100, 100'000)->Complexity(benchmark::oN);

// The worst case for the duplicate records: every chunk has the same
// (empty) content, so all fold into the first.
void BM_DedupeAllContentsEqual(benchmark::State& state) {
  std::vector<Chunk> chunks;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    chunks.push_back(Chunk{.id = "chunk-" + std::to_string(i), .metadata = {{"page", i}}});
  }
  vexl_retrieval::chunk_processor::DedupeChunkProcessor processor;
  for (auto _ : state) {
    auto result = vexl_testing::run(processor.process_chunks(chunks));
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DedupeAllContentsEqual)->RangeMultiplier(10)->Range(100, 100'000)->Complexity(benchmark::oN);

}  // namespace
