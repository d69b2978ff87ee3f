/*
 * Reranks chunks with a cross-encoder scorer: one compute_score call over all (query, content)
 * pairs, then a stable sort of the chunks by score, highest first. The scorer is either loaded
 * from a model directory, which needs the optional cross-encoder backend, or passed in directly.
 * It is held in the public reranker member and used by every _rerank call.
 */
#include "vexl_retrieval/reranker/flag_embedding_reranker.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/imports.hpp"
#include "vexl_retrieval/exceptions.hpp"

#if VEXL_WITH_CROSS_ENCODER
#include "vexl_cross_encoder/cross_encoder.hpp"
#endif

namespace vexl_retrieval::reranker {

namespace {

std::shared_ptr<vexl_cross_encoder::CrossEncoderScorer> load_model(const std::string& model_path,
                                                                    const FlagEmbeddingRerankerOptions& options) {
  constexpr vexl_core::OptionalPackage flag_embedding{
      .package = "FlagEmbedding", .option = "VEXL_WITH_CROSS_ENCODER", .built = VEXL_WITH_CROSS_ENCODER != 0};
  // Raises when this build lacks the backend, before the model path is read.
  vexl_core::check_optional_packages(flag_embedding, "flag_embedding");
#if VEXL_WITH_CROSS_ENCODER
  return std::make_shared<vexl_cross_encoder::FlagReranker>(model_path, options.use_fp16);
#else
  // The check above raises in a build without the backend.
  (void)model_path;
  (void)options;
  throw vexl_core::OptionalPackageError("The local cross-encoder is not part of this build.");
#endif
}

}  // namespace

FlagEmbeddingReranker::FlagEmbeddingReranker(const std::string& model_path, FlagEmbeddingRerankerOptions options)
    : reranker(load_model(model_path, options)) {}

FlagEmbeddingReranker::FlagEmbeddingReranker(std::shared_ptr<vexl_cross_encoder::CrossEncoderScorer> scorer)
    : reranker(std::move(scorer)) {
  // A null scorer is refused at construction, so _rerank calls it without checking.
  if (!reranker) throw RetrievalValueError("FlagEmbeddingReranker needs a scorer. Pass a cross-encoder and retry.");
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> FlagEmbeddingReranker::_rerank(
    std::vector<vexl_core::Chunk> chunks, std::optional<std::string> query) {
  // Zero or one chunk needs no ordering, so the scorer is not called.
  if (chunks.size() <= 1) co_return chunks;
  std::vector<vexl_cross_encoder::TextPair> pairs;
  pairs.reserve(chunks.size());
  // An absent query is sent as an empty string; the content is sent as stored.
  for (const auto& chunk : chunks) pairs.emplace_back(query.value_or(""), chunk.content);
  const auto scores = reranker->compute_score(pairs);
  // Guards the index lookups in the sort, which assume exactly one score per chunk.
  if (scores.size() != chunks.size()) {
    throw vexl_core::ValueError(
        fmt::format("The cross-encoder returned {} scores for {} chunks", scores.size(), chunks.size()));
  }
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Highest first; a NaN after every number, so the order stays a strict
  // weak ordering (sorting with a NaN compared as a number is undefined).
  std::stable_sort(order.begin(), order.end(), [&scores](std::size_t a, std::size_t b) {
    // For example, scores {NaN, -1e300, NaN, 2.0} order as positions 3, 1, 0, 2: the NaNs go last
    // and keep their input order.
    return !std::isnan(scores[a]) && (std::isnan(scores[b]) || scores[a] > scores[b]);
  });
  std::vector<vexl_core::Chunk> reranked;
  reranked.reserve(chunks.size());
  // chunks is this coroutine's own by-value parameter, so moving out of it cannot touch the
  // caller's list. Scores are not written into the chunks.
  for (std::size_t index : order) reranked.push_back(std::move(chunks[index]));
  co_return reranked;
}

}  // namespace vexl_retrieval::reranker
