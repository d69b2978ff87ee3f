#pragma once
// The former name of `SimilarityReranker`, kept for its callers: the
// invoker is passed as `embeddings`, the similarity defaults to the cosine of
// each (query, chunk) vector pair, and `from_config` builds the invoker from
// a model id. Every construction logs a deprecation warning.
//
//   auto reranker = SimilarityBasedReranker::from_config("hashing");

#include <memory>
#include <utility>

#include "vexl_inference/invoker_builders.hpp"
#include "vexl_retrieval/reranker/similarity_reranker.hpp"

namespace vexl_retrieval::reranker {

// The cosine similarity of `x` and `y`, from -1 to 1; 0.0 when either is a
// zero vector. Vectors of different lengths raise `RetrievalValueError`.
double cosine_similarity(const vexl_inference::Vector& x, const vexl_inference::Vector& y);

class SimilarityBasedReranker : public SimilarityReranker {
 public:
  // An empty `similarity_func` raises `RetrievalValueError` before anything
  // else, and nothing is logged.
  explicit SimilarityBasedReranker(std::shared_ptr<vexl_inference::BaseEMInvoker> embeddings,
                                   SimilarityFunc similarity_func = cosine_similarity);
  ~SimilarityBasedReranker() override = default;

  // Builds the invoker with `build_em_invoker`, then a `Self` (this class or
  // a subclass) from it and `rest`.
  template <class Self = SimilarityBasedReranker, class... Rest>
  static std::unique_ptr<Self> from_config(const vexl_inference::ModelId& model_id,
                                           const vexl_inference::Credentials& credentials = {},
                                           const vexl_inference::ProviderConfig& config = {}, Rest&&... rest) {
    return std::make_unique<Self>(vexl_inference::build_em_invoker(model_id, credentials, config),
                                  std::forward<Rest>(rest)...);
  }
};

}  // namespace vexl_retrieval::reranker
