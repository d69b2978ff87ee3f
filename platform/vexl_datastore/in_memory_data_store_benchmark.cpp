// Per-query time of the in-memory store's searches as the corpus grows:
// vector search over 384-dimensional embeddings and BM25 over short texts.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_inference/hashing_em_invoker.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"

namespace {

using vexl_core::Chunk;
using vexl_datastore::InMemoryDataStore;
using vexl_inference::Vector;

// Width of every stored and queried embedding; ReadEmbeddingsOnce multiplies the corpus size by it
// to read the same number of floats.
constexpr std::size_t kDimensions = 384;

// Runs one search to its end on a fresh event loop.
vexl_datastore::SearchResult run(vexl_core::awaitable<vexl_datastore::SearchResult> search) {
  boost::asio::io_context context;
  vexl_datastore::SearchResult result;
  std::exception_ptr failure;
  // The handler keeps either the exception or the result. Capturing both by reference works
  // because context.run() below returns only after the handler has run.
  boost::asio::co_spawn(context, std::move(search), [&](std::exception_ptr e, vexl_datastore::SearchResult r) {
    failure = e;
    result = std::move(r);
  });
  context.run();
  // A failed search is rethrown, so it ends the benchmark instead of being timed as an empty
  // result.
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Each coordinate is drawn from a standard normal, and the vector is then divided by its Euclidean
// norm (summed in double), giving a random direction of length 1.
Vector random_unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  Vector v(kDimensions);
  double norm = 0;
  for (auto& x : v) {
    x = normal(random);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Synthetic words with a skewed frequency, as in natural text.
std::string random_word(std::mt19937& random) {
  // Index i gets weight 1/(i+1), so "w0" is twice as likely as "w1" and three times as likely as
  // "w2". Being static, the table and the distribution are built once and shared by every call,
  // while the draws come from the caller's engine.
  static const std::vector<double> weights = [] {
    std::vector<double> out;
    for (int i = 1; i <= 20'000; ++i) out.push_back(1.0 / i);
    return out;
  }();
  static std::discrete_distribution<int> rank(weights.begin(), weights.end());
  return "w" + std::to_string(rank(random));
}

std::string random_text(std::mt19937& random, int words) {
  std::string text;
  // Every word is followed by a space, so the text ends with one; chunks get 12 words and queries
  // 3.
  for (int i = 0; i < words; ++i) text += random_word(random) + ' ';
  return text;
}

// One store per size, built once and shared by the benchmarks.
InMemoryDataStore& store_of(std::size_t size) {
  // Keyed by corpus size, so Arg(10'000) and Arg(100'000) each build their corpus once, on first
  // use, and keep it until the process exits.
  static std::map<std::size_t, std::unique_ptr<InMemoryDataStore>> stores;
  auto& store = stores[size];
  if (!store) {
    // The scripted invoker takes the place of the default hashing one; the embeddings are built
    // here and handed over directly.
    store = std::make_unique<InMemoryDataStore>(
        vexl_datastore::InMemoryDataStoreOptions{.em_invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>()});
    // A fixed seed makes every run build the same texts and vectors.
    std::mt19937 random(42);
    std::vector<Chunk> chunks;
    std::vector<Vector> embeddings;
    for (std::size_t i = 0; i < size; ++i) {
      chunks.push_back(Chunk{.id = "doc-" + std::to_string(i),
                             .content = random_text(random, 12),
                             .metadata = {{"group", static_cast<int>(i % 10)}}});
      embeddings.push_back(random_unit_vector(random));
    }
    // The overload that takes embeddings adds everything without embedding, so no event loop is
    // needed here.
    store->add_chunks(std::move(chunks), std::move(embeddings));
  }
  return *store;
}

void VectorSearch(benchmark::State& state) {
  auto& store = store_of(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(7);
  auto query = random_unit_vector(random);
  for (auto _ : state) {
    auto result = run(
        store.vector().retrieve_by_vector(query, std::nullopt, vexl_datastore::QueryOptions{.limit = 10}));
    benchmark::DoNotOptimize(result);
  }
  // Items are chunks scanned, so the reported rate is corpus chunks per second, not queries per
  // second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(VectorSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor of a vector search: reading as many embeddings once, eight words
// at a time. VectorSearch over the same count should stay close to it.
void ReadEmbeddingsOnce(benchmark::State& state) {
  const std::vector<float> embeddings(static_cast<std::size_t>(state.range(0)) * kDimensions, 0.5f);
  // For 10,000 chunks: 3,840,000 floats × 4 bytes / 8 = 1,920,000 words. Any count of chunks gives
  // 192 words each, a multiple of 8, so the loop below drops no tail.
  const std::size_t words = embeddings.size() * sizeof(float) / sizeof(std::uint64_t);
  const auto* bytes = reinterpret_cast<const unsigned char*>(embeddings.data());
  for (auto _ : state) {
    // Eight independent accumulators; memcpy reads the bytes as an integer without breaking
    // aliasing rules.
    std::uint64_t acc[8] = {};
    for (std::size_t i = 0; i + 8 <= words; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        std::uint64_t word;
        std::memcpy(&word, bytes + (i + j) * sizeof word, sizeof word);
        acc[j] ^= word;
      }
    }
    // Keeps the XOR work from being removed as unused.
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadEmbeddingsOnce)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void VectorSearchWithFilter(benchmark::State& state) {
  auto& store = store_of(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(7);
  auto query = random_unit_vector(random);
  // Groups 1 and 2 admit 2 chunks in every 10, for example 20,000 of 100,000.
  auto filter = vexl_datastore::in_("group", {1, 2});
  for (auto _ : state) {
    auto result =
        run(store.vector().retrieve_by_vector(query, filter, vexl_datastore::QueryOptions{.limit = 10}));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(VectorSearchWithFilter)->Arg(100'000)->Unit(benchmark::kMillisecond);

void FulltextSearch(benchmark::State& state) {
  auto& store = store_of(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(9);
  auto query = random_text(random, 3);
  // The first search builds nothing new, but keeps one-off costs out of the loop.
  run(store.fulltext().retrieve(query, std::nullopt, std::nullopt));
  for (auto _ : state) {
    auto result = run(
        store.fulltext().retrieve(query, std::nullopt, vexl_datastore::QueryOptions{.limit = 10}));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(FulltextSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void HashingEmbedding(benchmark::State& state) {
  vexl_inference::HashingEMInvoker invoker;
  std::mt19937 random(3);
  auto text = random_text(random, 40);
  // Each iteration measures one embed call on the same 40-word text, with the invoker's defaults.
  for (auto _ : state) benchmark::DoNotOptimize(invoker.embed(text));
}
BENCHMARK(HashingEmbedding)->Unit(benchmark::kMicrosecond);

}  // namespace
