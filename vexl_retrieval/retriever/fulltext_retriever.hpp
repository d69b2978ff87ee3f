#pragma once
// Full-text search through a data store's fulltext capability. The query is
// optional: without one, the filter alone selects the chunks.
//
// Per query: `top_k` becomes the result limit (none: the store's default),
// and the store's `fulltext().retrieve` gets the filter, the options, the
// extra keywords and, when there is one, the query. No threshold is applied
// here: a `threshold` is passed on to the store as the keyword "threshold".
//
// The caller's extra keywords win over what the retriever sets: an extra
// "filters" (a filter in its JSON form, or null for none) replaces
// `query_filter`, and an extra "options" (query options in their JSON form,
// or null) replaces the options built from `top_k`; the data-store layer
// refuses a malformed one. An extra keyword named like a retrieve option
// (query, query_filter, top_k, or threshold when `threshold` is also set)
// raises `RetrievalTypeError`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_retrieval/retriever/datastore_chunk_retriever.hpp"

namespace vexl_retrieval::retriever {

class FulltextRetriever : public DatastoreChunkRetriever {
 public:
  // Raises `RetrievalTypeError` for a null store and `RetrievalValueError`
  // for a store without the fulltext capability.
  explicit FulltextRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store);

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(std::optional<std::string> query,
                                                                       RetrieveOptions options) override;
};

}  // namespace vexl_retrieval::retriever
