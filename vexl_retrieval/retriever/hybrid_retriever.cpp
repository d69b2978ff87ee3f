#include "vexl_retrieval/retriever/hybrid_retriever.hpp"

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

vexl_core::awaitable<std::vector<vexl_core::Chunk>> HybridRetriever::retrieve(std::optional<std::string> query) {
  return retrieve(std::move(query), RetrieveOptions());
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> HybridRetriever::retrieve(std::vector<std::string> queries) {
  return retrieve(std::move(queries), RetrieveOptions());
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> HybridRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                      RetrieveOptions options) {
  return _query_search(vexl_datastore::CapabilityType::HYBRID, std::move(query), std::move(options));
}

}  // namespace vexl_retrieval::retriever
