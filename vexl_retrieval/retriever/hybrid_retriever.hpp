#pragma once
// Combined fulltext and vector search through a data store's hybrid capability
// (how the two are combined is the store's configuration).
//
// Per query: `top_k` becomes the result limit (none: the store's default),
// the filter and every extra keyword go to the store's `hybrid().retrieve`,
// and with a `threshold` only chunks scored at least that high are kept. A
// list of queries is answered concurrently, in input order.
//
// The retriever sets the store's `query`, `filters` and `options` itself: an
// extra keyword with one of those names (or with the name of a retrieve
// option: query_filter, top_k, threshold) raises `RetrievalTypeError`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace vexl_retrieval::retriever {

class HybridRetriever : public DatastoreChunkRetriever {
 public:
  // Raises `RetrievalTypeError` for a null store and `RetrievalValueError`
  // for a store without the hybrid capability.
  explicit HybridRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store);

 protected:
  // `retrieve()` without a query is refused; `std::nullopt` goes to the store
  // as it is.
  bool _query_required() const noexcept override { return true; }
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(std::optional<std::string> query,
                                                                       RetrieveOptions options) override;
};

}  // namespace vexl_retrieval::retriever
