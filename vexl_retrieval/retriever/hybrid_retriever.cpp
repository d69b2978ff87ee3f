#include "vexl_retrieval/retriever/hybrid_retriever.hpp"

#include "vexl_retrieval/constants.hpp"

namespace vexl_retrieval::retriever {

HybridRetriever::HybridRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : DatastoreChunkRetriever(std::move(data_store)) {
  _require_capability(vexl_datastore::CapabilityType::HYBRID);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> HybridRetriever::retrieve(std::optional<std::string> query,
                                                                              RetrieveOptions options) {
  return BaseRetriever::retrieve(std::move(query), std::move(options));
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> HybridRetriever::retrieve(
    std::vector<std::string> queries, RetrieveOptions options) {
  return BaseRetriever::retrieve(std::move(queries), std::move(options));
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> HybridRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                      RetrieveOptions options) {
  auto query_options = _create_query_options(options.top_k);
  auto kwargs = _pass_through(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD,
                                              PARAM_FILTERS, PARAM_OPTIONS});
  auto results = co_await data_store()->hybrid().retrieve(std::move(query), std::move(options.query_filter),
                                                          std::move(query_options), std::move(kwargs));
  co_return _apply_threshold_filter(std::move(results), options.threshold);
}

}  // namespace vexl_retrieval::retriever
