#pragma once
// The base of the retrievers that search one data store and answer with
// chunks: it holds the store, turns `top_k` into query options and keeps the
// chunks that reach a score threshold. Subclasses implement the search.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_datastore/data_store.hpp"
#include "vexl_datastore/filters.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"

namespace vexl_retrieval::retriever {

class DatastoreChunkRetriever : public BaseRetriever<std::vector<vexl_core::Chunk>> {
 public:
  // Raises `RetrievalTypeError` when `data_store` is null.
  explicit DatastoreChunkRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store);

  // The store given to the constructor, held for the retriever's lifetime.
  const std::shared_ptr<vexl_datastore::BaseDataStore>& data_store() const noexcept { return data_store_; }

 protected:
  // Without a threshold, `results` unchanged; otherwise the chunks whose
  // score is set and at least `threshold`, in their order.
  std::vector<vexl_core::Chunk> _apply_threshold_filter(std::vector<vexl_core::Chunk> results,
                                                        std::optional<double> threshold) const;
  // Without `top_k`, no options (the store's default); otherwise options
  // whose limit is `top_k`, 0 included.
  std::optional<vexl_datastore::QueryOptions> _create_query_options(std::optional<int> top_k) const;

  // The search of the vector and hybrid retrievers: options from `top_k`,
  // the store's `query`, `filters` and `options` set here (an extra keyword
  // of those names, or of a retrieve option, is refused), the capability of
  // `type` (VECTOR or HYBRID) looked up at each call, then the threshold step.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _query_search(vexl_datastore::CapabilityType type,
                                                                    std::optional<std::string> query,
                                                                    RetrieveOptions options);

  // Raises `RetrievalValueError` naming the store's registered capabilities
  // when `type` is not among them.
  void _require_capability(vexl_datastore::CapabilityType type) const;

 private:
  std::shared_ptr<vexl_datastore::BaseDataStore> data_store_;
};

}  // namespace vexl_retrieval::retriever
