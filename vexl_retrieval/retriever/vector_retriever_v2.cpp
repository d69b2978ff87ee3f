#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

#include "vexl_retrieval/constants.hpp"

namespace vexl_retrieval::retriever {

VectorRetriever::VectorRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : DatastoreChunkRetriever(std::move(data_store)) {
  _require_capability(vexl_datastore::CapabilityType::VECTOR);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> VectorRetriever::retrieve(std::optional<std::string> query,
                                                                              RetrieveOptions options) {
  return BaseRetriever::retrieve(std::move(query), std::move(options));
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> VectorRetriever::retrieve(
    std::vector<std::string> queries, RetrieveOptions options) {
  return BaseRetriever::retrieve(std::move(queries), std::move(options));
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> VectorRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                      RetrieveOptions options) {
  auto query_options = _create_query_options(options.top_k);
  auto kwargs = _pass_through(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD,
                                              PARAM_FILTERS, PARAM_OPTIONS});
  auto results = co_await data_store()->vector().retrieve(std::move(query), std::move(options.query_filter),
                                                          std::move(query_options), std::move(kwargs));
  co_return _apply_threshold_filter(std::move(results), options.threshold);
}

}  // namespace vexl_retrieval::retriever
