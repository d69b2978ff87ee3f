/*
 * Reorders chunks by the similarity of each content's embedding to the query's embedding, highest
 * first. query_vector embeds the query under a lock and keeps only the latest query and its
 * vector. _rerank then embeds all contents in one invoker call, scores them with the pair function
 * or the batch hook, and stable-sorts an index permutation.
 */
#include "vexl_retrieval/reranker/similarity_reranker.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vexl_core/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::reranker {

using vexl_core::Chunk;
using vexl_inference::EMContent;
using vexl_inference::Vector;

SimilarityReranker::SimilarityReranker(std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker,
                                       SimilarityRerankerOptions options)
    : EMComponent(std::move(em_invoker)), similarity_func(std::move(options.similarity_func)) {}

vexl_core::awaitable<Vector> SimilarityReranker::query_vector(const std::string& query) {
  auto guard = co_await _query_lock.scoped();
  // Exact match only: "q1 " is a new key and replaces the single entry.
  if (_query == query) co_return _query_embedding;
  EMContent content(query);
  auto embedding = co_await _invoke_em(std::move(content));
  // Kept, an empty embedding would answer this query until it changes.
  if (embedding.empty()) {
    throw RetrievalRuntimeError(
        "The embedding model returned an empty query embedding. Check the embedding model and retry.");
  }
  // Set only after a non-empty answer, so a failing invoker leaves the previous entry in place.
  _query_embedding = embedding;
  _query = query;
  co_return embedding;
}

vexl_core::awaitable<std::vector<Chunk>> SimilarityReranker::_rerank(std::vector<Chunk> chunks,
                                                                     std::optional<std::string> query) {
  _check_query(query);
  // Reached after the query check, so a blank query raises even for an empty list.
  if (chunks.empty()) co_return std::vector<Chunk>{};

  std::vector<EMContent> texts;
  texts.reserve(chunks.size());
  for (const auto& chunk : chunks) texts.emplace_back(chunk.content);

  const auto query_embedding = co_await query_vector(*query);
  const auto vectors = co_await _invoke_em(std::move(texts));

  std::vector<double> similarities;
  if (similarity_func) {
    similarities.reserve(vectors.size());
    for (const auto& vector : vectors) similarities.push_back(similarity_func(query_embedding, vector));
  } else {
    similarities = _calculate_similarities(query_embedding, vectors);
  }
  // A count mismatch from either path raises before anything is reordered.
  if (similarities.size() != chunks.size()) {
    throw vexl_core::ValueError(similarities.size() < chunks.size()
                                    ? "zip() argument 2 is shorter than argument 1"
                                    : "zip() argument 2 is longer than argument 1");
  }

  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Not-a-number compares with nothing; placed after every number it keeps
  // the ordering strict and weak.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = similarities[a];
    const double y = similarities[b];
    // With x = 0.5 and y = NaN this gives true; with x = NaN and y = 0.5, false; two NaNs are
    // equivalent and stay in input order.
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;
  });
  std::vector<Chunk> ranked;
  ranked.reserve(chunks.size());
  // Moved, not copied, out of the by-value argument.
  for (auto i : order) ranked.push_back(std::move(chunks[i]));
  co_return ranked;
}

}  // namespace vexl_retrieval::reranker
