/*
 * Holds the shared parts of the graph retriever base: the default retrieval, which fails when
 * awaited, and the two parameter helpers that subclasses run before they query their backend.
 */
#include "vexl_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
// Because this is a coroutine, the throw happens only when the result is awaited, not when
// `_retrieve` is called; the `co_return` is what makes the body a coroutine.
vexl_core::awaitable<GraphRetrieveResult> BaseGraphRAGRetriever::_retrieve(std::string, GraphRetrieveOptions) {
  throw RetrievalNotImplementedError();
  co_return GraphRetrieveResult();
}

vexl_core::Kwargs BaseGraphRAGRetriever::_copy_params(const vexl_core::Kwargs& retrieval_params) {
  if (retrieval_params.is_null()) return vexl_core::Kwargs::object();
  if (!retrieval_params.is_object()) {
    throw RetrievalTypeError(fmt::format(
        "The retrieval parameters must be a JSON object, not {}. Pass an object of parameters and retry.",
        retrieval_params.type_name()));
  }
  // Returned by value, so callers edit their own copy and the caller's options stay as they were.
  return retrieval_params;
}

void BaseGraphRAGRetriever::_drop_filters(vexl_core::Kwargs& params) const {
  const auto filters = params.find("filters");
  if (filters == params.end()) return;
  // The key is erased in every case; the warning is skipped when `is_falsy` accepts the value.
  if (!vexl_model::is_falsy(*filters)) {
    _logger().warning("The retrieval parameter 'filters' is not supported by graph retrieval and is ignored.");
  }
  params.erase(filters);
}

}  // namespace vexl_retrieval::retriever::graph_retriever
