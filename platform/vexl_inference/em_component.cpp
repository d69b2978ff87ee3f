#include "vexl_inference/em_component.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

namespace {

struct DotAndNorm {
  double dot = 0;
  double norm2 = 0;  // of `v`
};

// One pass over both vectors. Independent float lanes let the compiler
// vectorise without reordering a single sum; the lanes end in double. The
// AVX2 clone, picked at load time where the CPU has it, halves the time of
// vectors that sit in cache.
__attribute__((target_clones("avx2", "default"))) DotAndNorm dot_and_norm(const float* q, const float* v,
                                                                           std::size_t n) {
  constexpr std::size_t lanes = 16;
  float dot[lanes] = {};
  float norm2[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t l = 0; l < lanes; ++l) {
      dot[l] += q[i + l] * v[i + l];
      norm2[l] += v[i + l] * v[i + l];
    }
  }
  DotAndNorm out;
  for (std::size_t l = 0; l < lanes; ++l) {
    out.dot += dot[l];
    out.norm2 += norm2[l];
  }
  for (; i < n; ++i) {
    out.dot += static_cast<double>(q[i]) * v[i];
    out.norm2 += static_cast<double>(v[i]) * v[i];
  }
  return out;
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
  const auto n = query_vector.size();
  const double query_norm = std::sqrt(dot_and_norm(query_vector.data(), query_vector.data(), n).norm2);
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& vector : vectors) {
    if (vector.size() != n) {
      throw InvokerValueError(fmt::format(
          "Cannot compare a vector of {} dimensions with a query vector of {}. Use one embedding model for both "
          "and retry.",
          vector.size(), n));
    }
    const auto [dot, norm2] = dot_and_norm(query_vector.data(), vector.data(), n);
    const double denominator = query_norm * std::sqrt(norm2);
    out.push_back(denominator == 0 ? 0.0 : dot / denominator);
  }
  return out;
}

}  // namespace vexl_inference
