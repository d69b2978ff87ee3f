/*
 * Implements the hybrid retriever on top of DatastoreChunkRetriever. The constructor requires the
 * hybrid capability, and each single query is passed to the base class's query search with that
 * capability chosen.
 */
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"

namespace vexl_retrieval::retriever {

HybridRetriever::HybridRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : DatastoreChunkRetriever(std::move(data_store)) {
  // Runs after the base constructor has taken the store, so a store without the hybrid capability
  // fails at construction rather than at the first retrieval.
  _require_capability(vexl_datastore::CapabilityType::HYBRID);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> HybridRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                      RetrieveOptions options) {
  // Options, the filter and extra keywords are all handled by `_query_search`; this method only
  // picks the capability.
  return _query_search(vexl_datastore::CapabilityType::HYBRID, std::move(query), std::move(options));
}

}  // namespace vexl_retrieval::retriever
