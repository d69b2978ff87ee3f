// The local cross-encoder on a BERT of the size rerankers ship in (6 layers,
// hidden 384, 12 heads): batches of 1, 16 and 64 pairs of 128 and 512
// tokens, on one thread and on every core; pairs per second of wall time
// show as items_per_second.
//
// The model directory is named by VEXL_CROSS_ENCODER_BENCH_MODEL;
// bench/python_reference/compare_cross_encoder.py writes one with random
// weights and a vocabulary of "w0", "w1", ... (one token each), runs this
// benchmark on it and the same forward pass in PyTorch. With
// VEXL_CROSS_ENCODER_BENCH_LOGITS set, each pair's first logit is reported
// as the counter "logit_<pair>", for that script to compare.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexl_cross_encoder/compute_pool.hpp"
#include "vexl_cross_encoder/cross_encoder.hpp"

namespace {

using vexl_cross_encoder::CrossEncoderModel;
using vexl_cross_encoder::Encoding;
using vexl_cross_encoder::FlagReranker;
using vexl_cross_encoder::TextPair;

constexpr std::size_t query_words = 16;

const char* model_directory(benchmark::State& state) {
  const char* path = std::getenv("VEXL_CROSS_ENCODER_BENCH_MODEL");
  if (!path) state.SkipWithError("Set VEXL_CROSS_ENCODER_BENCH_MODEL (see compare_cross_encoder.py)");
  return path;
}

// The same words the comparison script uses: word j of pair p is
// "w<(p * 131 + j * 7) % 30000>", as [CLS] query [SEP] passage [SEP].
std::vector<TextPair> make_pairs(std::size_t count, std::size_t tokens) {
  const auto words = [](std::size_t pair, std::size_t from, std::size_t n) {
    std::string text;
    for (std::size_t j = from; j < from + n; ++j) {
      if (!text.empty()) text += ' ';
      text += "w" + std::to_string((pair * 131 + j * 7) % 30000);
    }
    return text;
  };
  std::vector<TextPair> pairs;
  for (std::size_t p = 0; p < count; ++p) {
    pairs.emplace_back(words(p, 0, query_words), words(p, query_words, tokens - 3 - query_words));
  }
  return pairs;
}

// Loaded once per thread count: a model of this size takes a while to read.
const CrossEncoderModel& model(const char* directory, std::size_t threads) {
  static std::map<std::size_t, std::unique_ptr<CrossEncoderModel>> models;
  auto& found = models[threads];
  if (!found) found = std::make_unique<CrossEncoderModel>(directory, vexl_cross_encoder::CrossEncoderOptions{threads});
  return *found;
}

std::size_t threads_of(benchmark::State& state) {
  return state.range(2) == 0 ? vexl_cross_encoder::ComputePool::available_cores()
                             : static_cast<std::size_t>(state.range(2));
}

// Arguments: pairs, tokens per pair, threads (0: every core).
void BM_CrossEncoderForward(benchmark::State& state) {
  const char* directory = model_directory(state);
  if (!directory) return;
  try {
    const auto& m = model(directory, threads_of(state));
    const auto tokens = static_cast<std::size_t>(state.range(1));
    std::vector<Encoding> batch;
    for (const auto& pair : make_pairs(static_cast<std::size_t>(state.range(0)), tokens)) {
      batch.push_back(m.encode_pair(pair));
    }
    if (batch.front().input_ids.size() != tokens) {
      state.SkipWithError("The model's vocabulary does not make one token of each word");
      return;
    }
    std::vector<std::vector<float>> logits;
    for (auto _ : state) {
      logits = m.logits(batch);
      benchmark::DoNotOptimize(logits);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
    state.counters["threads"] = static_cast<double>(m.num_threads());
    if (std::getenv("VEXL_CROSS_ENCODER_BENCH_LOGITS")) {
      for (std::size_t p = 0; p < logits.size(); ++p) state.counters["logit_" + std::to_string(p)] = logits[p].at(0);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_CrossEncoderForward)
    ->ArgNames({"pairs", "tokens", "threads"})
    ->ArgsProduct({{1, 16, 64}, {128, 512}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From text: tokenising included, 32 pairs per forward pass, every core.
void BM_FlagRerankerComputeScore(benchmark::State& state) {
  const char* directory = model_directory(state);
  if (!directory) return;
  try {
    FlagReranker reranker(directory);
    const auto pairs = make_pairs(FlagReranker::batch_size, 128);
    for (auto _ : state) benchmark::DoNotOptimize(reranker.compute_score(pairs));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FlagRerankerComputeScore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
