#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2_impl.hpp"

namespace vexl_retrieval::retriever {

namespace detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

vexl_core::Kwargs forwardable_kwargs(vexl_core::Kwargs kwargs) {
  if (kwargs.is_null()) return vexl_core::Kwargs::object();
  if (!kwargs.is_object()) {
    throw RetrievalTypeError("Extra retrieval keywords must be a JSON object. Pass keywords by name and retry.");
  }
  for (std::string_view name : {PARAM_TOP_K, PARAM_THRESHOLD, PARAM_QUERY_FILTER}) kwargs.erase(std::string(name));
  return kwargs;
}

}  // namespace detail

template class BaseRetriever<utils::FusionResult<vexl_core::Chunk>>;
template class EnsembleRetriever<vexl_core::Chunk>;

}  // namespace vexl_retrieval::retriever
