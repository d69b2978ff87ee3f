// Cosine-style passes over 1,000 vectors of 1,024 floats (4 MB) and a plain
// read of the same 4 MB, the floor any such pass has to pay; the ratio of the
// two is what bench/python_reference/compare_vector_kernels.py reports.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vexl_core/vector_kernels.hpp"

namespace {

constexpr std::size_t kVectors = 1'000;
constexpr std::size_t kDimensions = 1'024;

const std::vector<float>& matrix() {
  static const std::vector<float> values = [] {
    std::mt19937 random(1);
    std::normal_distribution<float> normal;
    std::vector<float> out(kVectors * kDimensions);
    for (auto& x : out) x = normal(random);
    return out;
  }();
  return values;
}

template <class Kernel>
void cosine_pass(benchmark::State& state, Kernel kernel) {
  const auto& m = matrix();
  const std::vector<double> query(m.begin(), m.begin() + kDimensions);
  for (auto _ : state) {
    double total = 0;
    for (std::size_t v = 0; v < kVectors; ++v) {
      const auto both = kernel(m.data() + v * kDimensions, query.data(), kDimensions);
      total += both.dot + both.squared_norm;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size() * sizeof(float)));
}

// The variant the library picks.
void BM_DotAndSquaredNorm1000x1024(benchmark::State& state) { cosine_pass(state, vexl_core::dot_and_squared_norm); }
BENCHMARK(BM_DotAndSquaredNorm1000x1024)->Unit(benchmark::kMicrosecond);

// Each variant this processor runs; the portable one is what a baseline
// x86-64 build runs.
const bool variants_registered = [] {
  for (const auto& kernels : vexl_core::detail::runnable_vector_kernels()) {
    benchmark::RegisterBenchmark(("BM_DotAndSquaredNorm1000x1024_" + std::string(kernels.name)).c_str(),
                                 [kernel = kernels.dot_and_squared_norm](benchmark::State& state) {
                                   cosine_pass(state, kernel);
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// Reads every byte once, eight words at a time.
void BM_Read4MB(benchmark::State& state) {
  const auto& m = matrix();
  const std::size_t words = m.size() * sizeof(float) / sizeof(std::uint64_t);
  for (auto _ : state) {
    std::uint64_t acc[8] = {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(m.data());
    for (std::size_t i = 0; i + 8 <= words; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        std::uint64_t word;
        std::memcpy(&word, bytes + (i + j) * sizeof word, sizeof word);
        acc[j] ^= word;
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size() * sizeof(float)));
}
BENCHMARK(BM_Read4MB)->Unit(benchmark::kMicrosecond);

}  // namespace
