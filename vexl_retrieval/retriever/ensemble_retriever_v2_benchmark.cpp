// Per-query cost of the ensemble itself, apart from the stores' time.
//
// - In-memory: vector, fulltext and hybrid retrievers over one in-memory
//   store. BM_InMemoryEnsemble minus BM_InMemoryRetrieversAlone (the same
//   three searches with the same shares, awaited one after another) is the
//   ensemble's overhead on top of real searches.
// - Canned: three sub-retrievers that hand back fixed lists, so the store's
//   share is only a copy and BM_Ensemble minus BM_SubRetrieversAlone shows
//   the orchestration (options, concurrent join, output check) plus fusion,
//   cut and threshold precisely. BM_FusionAlone is the fusion's part.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"
#include "vexl_testing/scripted_retriever.hpp"

namespace {

using vexl_core::awaitable;
using vexl_core::Chunk;
using vexl_retrieval::retriever::BaseRetriever;
using vexl_retrieval::retriever::EnsembleRetriever;
using vexl_retrieval::retriever::RetrieveOptions;

// Returns the first `top_k` of a fixed ranking, as a store would after its
// search; the lists of the three retrievers overlap by half.
std::shared_ptr<vexl_testing::ScriptedRetriever<Chunk>> canned_retriever(int offset, int size) {
  auto retriever = std::make_shared<vexl_testing::ScriptedRetriever<Chunk>>();
  for (int i = 0; i < size; ++i) {
    retriever->items.push_back(Chunk{.id = "doc-" + std::to_string(offset + i),
                                     .content = "a passage of about this length, as stores return them",
                                     .metadata = {{"source", "bench"}},
                                     .score = 1.0 / (i + 1)});
  }
  return retriever;
}

struct Setup {
  std::vector<std::shared_ptr<BaseRetriever<std::vector<Chunk>>>> subs;

  explicit Setup(int top_k) {
    for (int r = 0; r < 3; ++r) subs.push_back(canned_retriever(r * top_k / 2, 2 * top_k));
  }
};

template <class Make>
void run_on(boost::asio::io_context& context, Make make) {
  boost::asio::co_spawn(context, make(), boost::asio::detached);
  context.run();
  context.restart();
}

// The stores' share: each sub-retriever asked for its share, one after another.
void BM_SubRetrieversAlone(benchmark::State& state) {
  const int top_k = static_cast<int>(state.range(0));
  Setup setup(top_k);
  boost::asio::io_context context;
  const int share = (top_k + 2) / 3;
  for (auto _ : state) {
    run_on(context, [&]() -> awaitable<void> {
      // Named: g++ 12 mishandles braced temporaries inside co_await.
      const RetrieveOptions options{.top_k = share};
      for (auto& sub : setup.subs) {
        auto result = co_await sub->retrieve("q", options);
        benchmark::DoNotOptimize(result.data());
      }
    });
  }
}

void BM_Ensemble(benchmark::State& state) {
  const int top_k = static_cast<int>(state.range(0));
  Setup setup(top_k);
  EnsembleRetriever<Chunk> ensemble(setup.subs, {.weights = {{0.5, 0.3, 0.2}}});
  boost::asio::io_context context;
  for (auto _ : state) {
    run_on(context, [&]() -> awaitable<void> {
      const RetrieveOptions options{.top_k = top_k, .threshold = 0.0};
      auto result = co_await ensemble.retrieve("q", options);
      benchmark::DoNotOptimize(&result);
    });
  }
}

// Fusion of lists the size the ensemble fuses, copied outside the timing.
void BM_FusionAlone(benchmark::State& state) {
  const int top_k = static_cast<int>(state.range(0));
  const int share = (top_k + 2) / 3;
  std::vector<std::vector<Chunk>> lists;
  for (int r = 0; r < 3; ++r) {
    auto& list = lists.emplace_back();
    for (int i = 0; i < share; ++i) list.push_back(Chunk{.id = "doc-" + std::to_string(r * top_k / 2 + i)});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto input = lists;
    state.ResumeTiming();
    auto fused = vexl_retrieval::utils::rrf_fusion(std::move(input), {.weights = {0.5, 0.3, 0.2}});
    benchmark::DoNotOptimize(&fused);
  }
}

// 2,000 short passages over a 300-word vocabulary, built once.
std::shared_ptr<vexl_datastore::InMemoryDataStore> in_memory_store(boost::asio::io_context& context) {
  static std::shared_ptr<vexl_datastore::InMemoryDataStore> store;
  if (store) return store;
  store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::vector<Chunk> chunks;
  std::uint64_t state = 42;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int w = 0; w < 24; ++w) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += "word" + std::to_string((state >> 33) % 300) + ' ';
    }
    chunks.push_back(Chunk{.id = "doc-" + std::to_string(i), .content = std::move(text)});
  }
  run_on(context, [&]() -> awaitable<void> { co_await store->add_chunks(std::move(chunks)); });
  return store;
}

std::vector<std::shared_ptr<BaseRetriever<std::vector<Chunk>>>> in_memory_retrievers(boost::asio::io_context& context) {
  auto store = in_memory_store(context);
  return {std::make_shared<vexl_retrieval::retriever::VectorRetriever>(store),
          std::make_shared<vexl_retrieval::retriever::FulltextRetriever>(store),
          std::make_shared<vexl_retrieval::retriever::HybridRetriever>(store)};
}

constexpr const char* kQuery = "word7 word42 word199 word3";

void BM_InMemoryRetrieversAlone(benchmark::State& state) {
  const int top_k = static_cast<int>(state.range(0));
  boost::asio::io_context context;
  auto subs = in_memory_retrievers(context);
  const RetrieveOptions options{.top_k = (top_k + 2) / 3};
  for (auto _ : state) {
    run_on(context, [&]() -> awaitable<void> {
      for (auto& sub : subs) {
        auto result = co_await sub->retrieve(kQuery, options);
        benchmark::DoNotOptimize(result.data());
      }
    });
  }
}

void BM_InMemoryEnsemble(benchmark::State& state) {
  const int top_k = static_cast<int>(state.range(0));
  boost::asio::io_context context;
  EnsembleRetriever<Chunk> ensemble(in_memory_retrievers(context), {.weights = {{0.5, 0.3, 0.2}}});
  const RetrieveOptions options{.top_k = top_k, .threshold = 0.0};
  for (auto _ : state) {
    run_on(context, [&]() -> awaitable<void> {
      auto result = co_await ensemble.retrieve(kQuery, options);
      benchmark::DoNotOptimize(&result);
    });
  }
}

BENCHMARK(BM_InMemoryRetrieversAlone)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InMemoryEnsemble)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubRetrieversAlone)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ensemble)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FusionAlone)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);

}  // namespace
