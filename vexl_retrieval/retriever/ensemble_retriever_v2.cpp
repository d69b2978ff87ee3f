/*
 * Provides the keyword screen for the ensemble retriever. It also instantiates the base and
 * ensemble templates for chunk fusion results once in this translation unit.
 */
#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2_impl.hpp"

namespace vexl_retrieval::retriever {

namespace detail {

vexl_core::Kwargs forwardable_kwargs(vexl_core::Kwargs kwargs) {
  // Screens the extras with no reserved names, then drops `top_k`, threshold and query filter.
  kwargs = checked_extra_keywords(std::move(kwargs), {});
  for (std::string_view name : {PARAM_TOP_K, PARAM_THRESHOLD, PARAM_QUERY_FILTER}) kwargs.erase(std::string(name));
  return kwargs;
}

}  // namespace detail

template class BaseRetriever<utils::FusionResult<vexl_core::Chunk>>;
template class EnsembleRetriever<vexl_core::Chunk>;

}  // namespace vexl_retrieval::retriever
