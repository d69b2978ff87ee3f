/*
 * Builds one full-text query from a retrieve call's options and hands it to the store's fulltext
 * capability. The constructor first checks that the store offers that capability. The caller's
 * extra keywords are read last, so an extra "filters" or "options" replaces what was built from
 * `query_filter` and `top_k`.
 */
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"

#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

FulltextRetriever::FulltextRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : DatastoreChunkRetriever(std::move(data_store)) {
  _require_capability(vexl_datastore::CapabilityType::FULLTEXT);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> FulltextRetriever::_retrieve_single(
    std::optional<std::string> query, RetrieveOptions options) {
  std::optional<vexl_datastore::Filter> filters = std::move(options.query_filter);
  auto query_options = _create_query_options(options.top_k);
  // "threshold" is reserved only when a threshold option is set, because only then does the
  // retriever write that keyword itself; otherwise a caller's "threshold" extra goes to the store
  // unchanged.
  auto extra = options.threshold
                   ? checked_extra_keywords(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD})
                   : checked_extra_keywords(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K});
  vexl_core::Kwargs kwargs = vexl_core::Kwargs::object();
  if (options.threshold) kwargs[std::string(PARAM_THRESHOLD)] = *options.threshold;
  for (auto& [name, value] : extra.items()) {
    if (name == PARAM_FILTERS) {
      filters = vexl_datastore::optional_filter_from_json(value);
    } else if (name == PARAM_OPTIONS) {
      query_options = vexl_datastore::optional_query_options_from_json(value);
    } else {
      kwargs[name] = std::move(value);
    }
  }
  co_return co_await data_store()->fulltext().retrieve(std::move(query), std::move(filters), std::move(query_options),
                                                       std::move(kwargs));
}

}  // namespace vexl_retrieval::retriever
