#include "vexl_inference/em_component.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

namespace {

double norm(const Vector& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

}  // namespace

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
  const double query_norm = norm(query_vector);
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& vector : vectors) {
    if (vector.size() != query_vector.size()) {
      throw InvokerValueError(fmt::format(
          "Cannot compare a vector of {} dimensions with a query vector of {}. Use one embedding model for both "
          "and retry.",
          vector.size(), query_vector.size()));
    }
    double dot = 0;
    for (std::size_t i = 0; i < vector.size(); ++i) dot += static_cast<double>(vector[i]) * query_vector[i];
    const double denominator = query_norm * norm(vector);
    out.push_back(denominator == 0 ? 0.0 : dot / denominator);
  }
  return out;
}

}  // namespace vexl_inference
