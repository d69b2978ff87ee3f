// Per-query cost of the ensemble itself: three scripted sub-retrievers that
// hand back canned result lists stand in for the stores, so the difference
// between BM_Ensemble and BM_SubRetrieversAlone is orchestration (options,
// concurrent join, output check) plus fusion, cut and threshold.
// BM_FusionAlone shows how much of that is the fusion.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"

namespace {

using vexl_core::awaitable;
using vexl_core::Chunk;
using vexl_retrieval::retriever::BaseRetriever;
using vexl_retrieval::retriever::EnsembleRetriever;
using vexl_retrieval::retriever::RetrieveOptions;

// Returns the first `top_k` of a fixed ranking, as a store would after its
// search; the lists of the three retrievers overlap by half.
class CannedRetriever : public BaseRetriever<std::vector<Chunk>> {
 public:
  CannedRetriever(int offset, int size) {
    for (int i = 0; i < size; ++i) {
      ranking_.push_back(Chunk{.id = "doc-" + std::to_string(offset + i),
                               .content = "a passage of about this length, as stores return them",
                               .metadata = {{"source", "bench"}},
                               .score = 1.0 / (i + 1)});
    }
  }

 protected:
  awaitable<std::vector<Chunk>> _retrieve_single(std::optional<std::string>, RetrieveOptions options) override {
    const auto count = std::min<std::size_t>(ranking_.size(), static_cast<std::size_t>(options.top_k.value_or(10)));
    co_return std::vector<Chunk>(ranking_.begin(), ranking_.begin() + static_cast<std::ptrdiff_t>(count));
  }

 private:
  std::vector<Chunk> ranking_;
};

struct Setup {
  std::vector<std::shared_ptr<BaseRetriever<std::vector<Chunk>>>> subs;

  explicit Setup(int top_k) {
    for (int r = 0; r < 3; ++r) subs.push_back(std::make_shared<CannedRetriever>(r * top_k / 2, 2 * top_k));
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

BENCHMARK(BM_SubRetrieversAlone)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ensemble)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FusionAlone)->ArgName("top_k")->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMicrosecond);

}  // namespace
