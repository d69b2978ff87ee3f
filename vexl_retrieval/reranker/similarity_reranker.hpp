#pragma once
// Reranking by embedding similarity to the query.
//
//   SimilarityReranker reranker(em_invoker);
//   auto ranked = co_await reranker.rerank(std::move(chunks), query);
//
// The query and all chunk contents are embedded by the given invoker (the
// contents in one call); the chunks come back, unchanged, from the most
// similar to the least, ties in input order. The similarity is the caller's
// per-pair function, or else one batch cosine over all chunk vectors. The
// latest query's embedding is kept, so reranking several lists against one
// query embeds it once; concurrent calls wait for each other only while the
// query is looked up or embedded.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/async_lock.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_inference/em_component.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_retrieval::reranker {

// The similarity of the query vector (first) and one chunk vector.
using SimilarityFunc = std::function<double(const vexl_inference::Vector&, const vexl_inference::Vector&)>;

struct SimilarityRerankerOptions {
  // Empty: the batch cosine similarity.
  SimilarityFunc similarity_func = {};
};

class SimilarityReranker : public vexl_inference::EMComponent, public BaseReranker {
 public:
  // A null invoker raises `InvokerValueError`.
  explicit SimilarityReranker(std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker,
                              SimilarityRerankerOptions options = {});
  ~SimilarityReranker() override = default;

  SimilarityFunc similarity_func;

 protected:
  // Not-a-number similarities sort after every number. An empty query
  // embedding raises `RetrievalRuntimeError` and is not kept.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;

 private:
  // The query vector, from the cache or the invoker.
  vexl_core::awaitable<vexl_inference::Vector> query_vector(const std::string& query);

  std::optional<std::string> _query;
  vexl_inference::Vector _query_embedding;
  vexl_core::AsyncLock _query_lock;
};

}  // namespace vexl_retrieval::reranker
