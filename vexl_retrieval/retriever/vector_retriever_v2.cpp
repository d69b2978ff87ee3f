/*
 * Retrieves chunks by vector search. The store's vector capability is required when the retriever
 * is built, and each single query goes through the shared `_query_search`.
 */
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

namespace vexl_retrieval::retriever {

VectorRetriever::VectorRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : DatastoreChunkRetriever(std::move(data_store)) {
  // Checked up front so that a store without vector search is caught at construction, not at the
  // first query.
  _require_capability(vexl_datastore::CapabilityType::VECTOR);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> VectorRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                      RetrieveOptions options) {
  return _query_search(vexl_datastore::CapabilityType::VECTOR, std::move(query), std::move(options));
}

}  // namespace vexl_retrieval::retriever
