#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The processor takes its chunks by value, so every round needs a copy of
// its own. Copies for a batch of rounds (about 16k chunks, which stay in the
// caches) are made with the timer stopped, once per batch: stopping it
// around each round would distort rounds of a few microseconds.
void dedupe_rounds(benchmark::State& state, const std::vector<Chunk>& chunks) {
  vexl_retrieval::chunk_processor::DedupeChunkProcessor processor;
  const std::size_t batch = std::max<std::size_t>(1, 16'384 / std::max<std::size_t>(1, chunks.size()));
  std::vector<std::vector<Chunk>> inputs(batch, chunks);
  std::vector<std::vector<Chunk>> results;
  results.reserve(batch);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      results.clear();
      inputs.assign(batch, chunks);
      next = 0;
      state.ResumeTiming();
    }
    results.push_back(vexl_testing::run(processor.process_chunks(std::move(inputs[next++]))));
    benchmark::DoNotOptimize(results.back());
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
