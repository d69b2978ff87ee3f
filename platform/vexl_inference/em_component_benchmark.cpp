// The batch cosine of one query against many embeddings, the similarity
// reranker's default. bench/python_reference/compare_cosine.py runs the
// 1,000 x 1,024 case beside NumPy.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "vexl_inference/em_component.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"

namespace vexl_inference {
namespace {

// Exposes the protected scorer. The scripted invoker only satisfies the constructor and is never
// called here.
class Probe : public EMComponent {
 public:
  Probe() : EMComponent(std::make_shared<ScriptedEMInvoker>()) {}
  using EMComponent::_calculate_similarities;
};

Vector random_vector(std::mt19937& rng, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  Vector v(dimensions);
  for (auto& x : v) x = normal(rng);
  return v;
}

void BM_CalculateSimilarities(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto dimensions = static_cast<std::size_t>(state.range(1));
  // A fixed seed makes every run score the same inputs.
  std::mt19937 rng(7);
  const auto query = random_vector(rng, dimensions);
  std::vector<Vector> vectors;
  vectors.reserve(count);
  // All inputs are built before the timed loop, so only scoring is measured.
  for (std::size_t i = 0; i < count; ++i) vectors.push_back(random_vector(rng, dimensions));
  Probe probe;
  // DoNotOptimize keeps the result, so the call cannot be optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(probe._calculate_similarities(query, vectors));
  // Only the candidates' floats are counted, not the query: 1,000 x 1,024 x 4 bytes is 4,096,000
  // bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * dimensions * sizeof(float)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// Each pair is (vector count, dimensions).
BENCHMARK(BM_CalculateSimilarities)->Args({100, 1024})->Args({1000, 1024})->Args({10000, 1024})->Args({1000, 384});

}  // namespace
}  // namespace vexl_inference
