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

// The processor takes its chunks by value: each round moves in a copy made
// outside the timing, so the benchmark measures the processor, not the copy.
void dedupe_rounds(benchmark::State& state, const std::vector<Chunk>& chunks) {
  vexl_retrieval::chunk_processor::DedupeChunkProcessor processor;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Chunk> input = chunks;
    state.ResumeTiming();
    auto result = vexl_testing::run(processor.process_chunks(std::move(input)));
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
}

// Cost per chunk should stay flat as the list grows. bench/python_reference/
// compare_dedupe.py builds the same chunks.
void BM_DedupeTenPercentDuplicates(benchmark::State& state) {
  dedupe_rounds(state, chunks_with_duplicates(static_cast<std::size_t>(state.range(0))));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DedupeTenPercentDuplicates)->Arg(100)->Arg(1'500)->Arg(10'000)->Arg(100'000)->Complexity(benchmark::oN);

// The worst case for the duplicate records: every chunk has the same
// (empty) content, so all fold into the first.
void BM_DedupeAllContentsEqual(benchmark::State& state) {
  std::vector<Chunk> chunks;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    chunks.push_back(Chunk{.id = "chunk-" + std::to_string(i), .metadata = {{"page", i}}});
  }
  dedupe_rounds(state, chunks);
  state.SetComplexityN(state.range(0));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DedupeAllContentsEqual)->RangeMultiplier(10)->Range(100, 100'000)->Complexity(benchmark::oN);

}  // namespace
