#include "vexl_retrieval/reranker/flag_embedding_reranker.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::reranker {

FlagEmbeddingReranker::FlagEmbeddingReranker(std::shared_ptr<vexl_cross_encoder::CrossEncoderScorer> scorer)
    : reranker(std::move(scorer)) {
  if (!reranker) throw RetrievalValueError("FlagEmbeddingReranker needs a scorer. Pass a cross-encoder and retry.");
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> FlagEmbeddingReranker::_rerank(
    std::vector<vexl_core::Chunk> chunks, std::optional<std::string> query) {
  if (chunks.size() <= 1) co_return chunks;
  std::vector<vexl_cross_encoder::TextPair> pairs;
  pairs.reserve(chunks.size());
  for (const auto& chunk : chunks) pairs.emplace_back(query.value_or(""), chunk.content);
  const auto scores = reranker->compute_score(pairs);
  if (scores.size() != chunks.size()) {
    throw vexl_core::ValueError(
        fmt::format("The cross-encoder returned {} scores for {} chunks", scores.size(), chunks.size()));
  }
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Highest first; a NaN after every number, so the order stays a strict
  // weak ordering (sorting with a NaN compared as a number is undefined).
  std::stable_sort(order.begin(), order.end(), [&scores](std::size_t a, std::size_t b) {
    return !std::isnan(scores[a]) && (std::isnan(scores[b]) || scores[a] > scores[b]);
  });
  std::vector<vexl_core::Chunk> reranked;
  reranked.reserve(chunks.size());
  for (std::size_t index : order) reranked.push_back(std::move(chunks[index]));
  co_return reranked;
}

}  // namespace vexl_retrieval::reranker
