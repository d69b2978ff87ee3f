#include "vexl_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vexl_core/chunk_metadata.hpp"
#include "vexl_testing/run.hpp"

namespace {

using vexl_core::Chunk;
using vexl_core::DefaultChunkMetadata;

// `groups` runs of ten chunks linked both ways, shuffled; consecutive chunks
// of a run share a few words, as a splitter with overlap produces.
std::vector<Chunk> linked_groups(std::size_t groups) {
  constexpr std::size_t per_group = 10;
  const std::string prev_key(DefaultChunkMetadata::PREV_CHUNK_ID), next_key(DefaultChunkMetadata::NEXT_CHUNK_ID);
  auto id = [](std::size_t g, std::size_t i) { return "doc" + std::to_string(g) + "-" + std::to_string(i); };
  std::vector<Chunk> chunks;
  chunks.reserve(groups * per_group);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t i = 0; i < per_group; ++i) {
      Chunk chunk{.id = id(g, i),
                  .content = "part " + std::to_string(i) + " " + std::string(200, 'a') + " part " + std::to_string(i + 1),
                  .metadata = {{"source", "doc" + std::to_string(g)}}};
      if (i > 0) chunk.metadata[prev_key] = id(g, i - 1);
      if (i + 1 < per_group) chunk.metadata[next_key] = id(g, i + 1);
      chunks.push_back(std::move(chunk));
    }
  }
  std::shuffle(chunks.begin(), chunks.end(), std::mt19937(42));
  return chunks;
}

// Range is the number of groups of ten: 1,000 groups are 10,000 chunks. Cost
// per chunk should stay flat as the list grows.
void BM_MergeLinkedGroupsOfTen(benchmark::State& state) {
  const auto chunks = linked_groups(static_cast<std::size_t>(state.range(0)));
  const auto n = static_cast<std::int64_t>(chunks.size());
  vexl_retrieval::chunk_processor::MergingChunkProcessor processor;
  for (auto _ : state) {
    auto result = vexl_testing::run(processor.process_chunks(chunks));
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeLinkedGroupsOfTen)->RangeMultiplier(10)->Range(10, 10'000)->Complexity(benchmark::oN)->Unit(
    benchmark::kMillisecond);

// The worst case for the duplicate record: one chunk holds all others as
// duplicates, and every restored copy forms a group of its own.
void BM_MergeOneLargeDuplicateRecord(benchmark::State& state) {
  nlohmann::ordered_json dupes = nlohmann::ordered_json::object();
  auto& record = dupes.get_ref<nlohmann::ordered_json::object_t&>();
  for (std::int64_t i = 1; i < state.range(0); ++i) {
    record.emplace_back("chunk-" + std::to_string(i), nlohmann::ordered_json{{"page", i}});
  }
  const std::vector<Chunk> chunks{Chunk{.id = "chunk-0", .content = "same", .metadata = {{"dupes", dupes}}}};
  vexl_retrieval::chunk_processor::MergingChunkProcessor processor;
  for (auto _ : state) {
    auto result = vexl_testing::run(processor.process_chunks(chunks));
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeOneLargeDuplicateRecord)->RangeMultiplier(10)->Range(100, 100'000)->Complexity(benchmark::oN);

}  // namespace
