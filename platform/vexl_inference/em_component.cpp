/*
 * Holds and checks the embedding invoker, forwards single and batch embedding to it, and scores
 * cosine similarity between one query and many vectors. The query is converted to doubles once and
 * its norm computed once. Each candidate then takes one pass that yields its dot product with the
 * query and its own squared norm.
 */
#include "vexl_inference/em_component.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vexl_core/vector_kernels.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

// A null invoker fails here, so the forwarding methods never call through a null pointer.
EMComponent::EMComponent(std::shared_ptr<BaseEMInvoker> em_invoker) : em_invoker_(std::move(em_invoker)) {
  if (!em_invoker_) {
    throw InvokerValueError("The embedding invoker is missing. Pass an embedding invoker and retry.");
  }
}

vexl_core::awaitable<Vector> EMComponent::_invoke_em(EMContent content) {
  return em_invoker_->invoke(std::move(content));
}

vexl_core::awaitable<std::vector<Vector>> EMComponent::_invoke_em(std::vector<EMContent> contents) {
  return em_invoker_->invoke(std::move(contents));
}

std::vector<double> EMComponent::_calculate_similarities(const Vector& query_vector,
                                                         const std::vector<Vector>& vectors) const {
  const auto n = query_vector.size();
  const std::vector<double> query = vexl_core::to_double(query_vector);
  const double query_norm = std::sqrt(vexl_core::dot_product(query_vector.data(), query.data(), n));
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& vector : vectors) {
    // A length mismatch throws, and any scores already computed are dropped with the partial
    // result.
    if (vector.size() != n) {
      throw InvokerValueError(fmt::format(
          "Cannot compare a vector of {} dimensions with a query vector of {}. Use one embedding model for both "
          "and retry.",
          vector.size(), n));
    }
    // One pass over the vector for both sums: the vectors, not the
    // arithmetic, bound the time.
    const auto [dot, squared_norm] = vexl_core::dot_and_squared_norm(vector.data(), query.data(), n);
    const double denominator = query_norm * std::sqrt(squared_norm);
    // A zero norm on either side gives 0.0 instead of a division by zero. For example, query
    // {1,0,0} against {1,1,0} gives 1 / (1 * sqrt 2), about 0.707.
    out.push_back(denominator == 0 ? 0.0 : dot / denominator);
  }
  return out;
}

}  // namespace vexl_inference
