// The local cross-encoder on a BERT of the size rerankers ship in (6 layers,
// hidden 384, 12 heads): pairs of 128 tokens, 32 per forward pass; pairs per
// second of CPU time show as items_per_second (CPU time, not wall time, as
// the machines this runs on are shared).
//
// The model directory is named by VEXL_CROSS_ENCODER_BENCH_MODEL;
// bench/python_reference/compare_cross_encoder.py writes one with random
// weights and a vocabulary of "w0", "w1", ... (one token each), runs this
// benchmark on it and the same forward pass in NumPy.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vexl_cross_encoder/cross_encoder.hpp"

namespace {

using vexl_cross_encoder::CrossEncoderModel;
using vexl_cross_encoder::Encoding;
using vexl_cross_encoder::FlagReranker;
using vexl_cross_encoder::TextPair;

constexpr std::size_t pairs_per_batch = FlagReranker::batch_size;
constexpr std::size_t query_words = 16;
constexpr std::size_t passage_words = 128 - 3 - query_words;  // [CLS] q [SEP] p [SEP]

const char* model_directory(benchmark::State& state) {
  const char* path = std::getenv("VEXL_CROSS_ENCODER_BENCH_MODEL");
  if (!path) state.SkipWithError("Set VEXL_CROSS_ENCODER_BENCH_MODEL (see compare_cross_encoder.py)");
  return path;
}

// The same words the comparison script's NumPy side uses: word j of pair p
// is "w<(p * 131 + j * 7) % 30000>".
std::vector<TextPair> make_pairs() {
  const auto words = [](std::size_t pair, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t j = from; j < from + count; ++j) {
      if (!text.empty()) text += ' ';
      text += "w" + std::to_string((pair * 131 + j * 7) % 30000);
    }
    return text;
  };
  std::vector<TextPair> pairs;
  for (std::size_t p = 0; p < pairs_per_batch; ++p) {
    pairs.emplace_back(words(p, 0, query_words), words(p, query_words, passage_words));
  }
  return pairs;
}

void BM_CrossEncoderForward(benchmark::State& state) {
  const char* directory = model_directory(state);
  if (!directory) return;
  try {
    const CrossEncoderModel model(directory);
    std::vector<Encoding> batch;
    for (const auto& pair : make_pairs()) batch.push_back(model.encode_pair(pair));
    if (batch.front().input_ids.size() != 128) {
      state.SkipWithError("The model's vocabulary does not make one token of each word");
      return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(model.logits(batch));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_CrossEncoderForward)->Unit(benchmark::kMillisecond);

// From text: tokenising included.
void BM_FlagRerankerComputeScore(benchmark::State& state) {
  const char* directory = model_directory(state);
  if (!directory) return;
  try {
    FlagReranker reranker(directory);
    const auto pairs = make_pairs();
    for (auto _ : state) benchmark::DoNotOptimize(reranker.compute_score(pairs));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pairs.size()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FlagRerankerComputeScore)->Unit(benchmark::kMillisecond);

}  // namespace
