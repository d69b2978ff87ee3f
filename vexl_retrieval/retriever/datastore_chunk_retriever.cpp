/*
 * Holds one data store and supplies the shared steps of retrievers that answer with chunks. These
 * steps check the store's capabilities, turn `top_k` into query options and filter results by
 * score. `_query_search` chains them: it builds options, screens extra keywords, dispatches to the
 * hybrid or vector capability, awaits the result and applies the threshold.
 */
#include "vexl_retrieval/retriever/datastore_chunk_retriever.hpp"

#include <fmt/format.h>

#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

DatastoreChunkRetriever::DatastoreChunkRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store) {
  // The null check comes before storing, so `data_store_` is non-null in every constructed
  // instance.
  if (!data_store) throw RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.");
  data_store_ = std::move(data_store);
}

std::vector<vexl_core::Chunk> DatastoreChunkRetriever::_apply_threshold_filter(std::vector<vexl_core::Chunk> results,
                                                                               std::optional<double> threshold) const {
  if (!threshold) return results;
  std::vector<vexl_core::Chunk> kept;
  for (auto& chunk : results) {
    // Unscored chunks are dropped whenever a threshold is set. Threshold 0.5 over scores [0.0,
    // none, -0.1, 0.5, 0.5, 0.7] keeps the last three.
    if (chunk.score && *chunk.score >= *threshold) kept.push_back(std::move(chunk));
  }
  return kept;
}

std::optional<vexl_datastore::QueryOptions> DatastoreChunkRetriever::_create_query_options(
    std::optional<int> top_k) const {
  // Zero is not treated as absent: `top_k` 0 gives a limit of 0.
  if (!top_k) return std::nullopt;
  return vexl_datastore::QueryOptions{.limit = *top_k};
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> DatastoreChunkRetriever::_query_search(
    vexl_datastore::CapabilityType type, std::optional<std::string> query, RetrieveOptions options) {
  auto query_options = _create_query_options(options.top_k);
  // Extra keywords that collide with the names this call sets or the retrieve options use are
  // refused before the store is queried.
  auto kwargs = checked_extra_keywords(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD,
                                              PARAM_FILTERS, PARAM_OPTIONS});
  // Only HYBRID selects the hybrid capability; every other type goes to the vector capability.
  auto search = type == vexl_datastore::CapabilityType::HYBRID
                    ? data_store_->hybrid().retrieve(std::move(query), std::move(options.query_filter),
                                                     std::move(query_options), std::move(kwargs))
                    : data_store_->vector().retrieve(std::move(query), std::move(options.query_filter),
                                                     std::move(query_options), std::move(kwargs));
  auto results = co_await std::move(search);
  co_return _apply_threshold_filter(std::move(results), options.threshold);
}

void DatastoreChunkRetriever::_require_capability(vexl_datastore::CapabilityType type) const {
  // Only returns when the store registers `type`; otherwise the error lists what the store does
  // register.
  if (data_store_->registered_capabilities().contains(type)) return;
  throw RetrievalValueError(fmt::format(
      "`data_store` must have {} capability registered. Registered capabilities: {}. Use a data store that supports "
      "the required capability and retry.",
      vexl_datastore::to_string(type), data_store_->registered_capabilities().to_string()));
}

}  // namespace vexl_retrieval::retriever
