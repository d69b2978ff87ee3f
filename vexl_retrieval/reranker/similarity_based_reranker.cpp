/*
 * Defines cosine_similarity and the SimilarityBasedReranker constructor. The constructor checks
 * the similarity function, hands the invoker and function to SimilarityReranker, and then logs the
 * deprecation warning.
 */
#include "vexl_retrieval/reranker/similarity_based_reranker.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::reranker {

namespace {

SimilarityFunc checked(SimilarityFunc similarity_func) {
  if (!similarity_func) throw RetrievalValueError("similarity_func must be a callable. Pass a callable and retry.");
  return similarity_func;
}

}  // namespace

double cosine_similarity(const vexl_inference::Vector& x, const vexl_inference::Vector& y) {
  if (x.size() != y.size()) {
    throw RetrievalValueError(fmt::format(
        "Cannot compare a vector of {} dimensions with one of {}. Use one embedding model for both and retry.",
        y.size(), x.size()));
  }
  // Sums are kept in double. For {1, 1} and {-1, -1}: dot is -2, each squared norm is 2, the
  // denominator is 2, and the result is -1.
  double dot = 0;
  double xx = 0;
  double yy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    dot += static_cast<double>(x[i]) * y[i];
    xx += static_cast<double>(x[i]) * x[i];
    yy += static_cast<double>(y[i]) * y[i];
  }
  const double denominator = std::sqrt(xx) * std::sqrt(yy);
  // A zero vector gives a zero denominator, so 0.0 is returned instead of dividing.
  return denominator == 0 ? 0.0 : dot / denominator;
}

// The check runs while the arguments of the base are made, so a refused
// function stops construction before anything else.
SimilarityBasedReranker::SimilarityBasedReranker(std::shared_ptr<vexl_inference::BaseEMInvoker> embeddings,
                                                 SimilarityFunc similarity_func)
    : SimilarityReranker(std::move(embeddings), {.similarity_func = checked(std::move(similarity_func))}) {
  // Logged in the body, after the base is built, so a construction that throws logs nothing.
  _logger().warning("SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.");
}

}  // namespace vexl_retrieval::reranker
