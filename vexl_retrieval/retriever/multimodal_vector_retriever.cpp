/*
 * Builds multimodal vector retrieval on top of VectorRetriever. The constructor runs the base
 * checks and then `_validate_store`. For each query, the store's own vector-capability invoker
 * embeds it, `retrieve_by_vector` searches by the result, and the threshold filters the chunks. A
 * batch starts one `_retrieve_single` coroutine per query and joins them with `gather`. The
 * override that takes an optional string sends text queries from base-class callers down the same
 * embedding path.
 */
#include "vexl_retrieval/retriever/multimodal_vector_retriever.hpp"

#include "vexl_core/gather.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

MultimodalVectorRetriever::MultimodalVectorRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store)
    : VectorRetriever(std::move(data_store)) {
  // Runs after the VectorRetriever constructor, so a store without the vector capability fails
  // first with the base class's message, not with NOT_MULTIMODAL_ERROR.
  MultimodalVectorRetriever::_validate_store(this->data_store());
}

void MultimodalVectorRetriever::_validate_store(const std::shared_ptr<vexl_datastore::BaseDataStore>& data_store) {
  if (!data_store) throw RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.");
  // The capability is checked before `vector()` is called on the next lines.
  if (!data_store->registered_capabilities().contains(vexl_datastore::CapabilityType::VECTOR)) {
    throw RetrievalValueError(std::string(NOT_MULTIMODAL_ERROR));
  }
  auto invoker = data_store->vector().em_invoker();
  // A store counts as multimodal only when its invoker supports at least one attachment kind; a
  // text-only invoker reports an empty set and is refused with the same message.
  if (!invoker || invoker->_supported_attachments().empty()) {
    throw RetrievalValueError(std::string(NOT_MULTIMODAL_ERROR));
  }
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> MultimodalVectorRetriever::retrieve(
    vexl_inference::EMContent query, RetrieveOptions options) {
  return _retrieve_single(std::move(query), std::move(options));
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> MultimodalVectorRetriever::retrieve(
    std::vector<vexl_inference::EMContent> queries, RetrieveOptions options) {
  return _retrieve_batch(std::move(queries), std::move(options));
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> MultimodalVectorRetriever::retrieve(vexl_inference::EMContent query) {
  return retrieve(std::move(query), RetrieveOptions());
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> MultimodalVectorRetriever::retrieve(std::vector<vexl_inference::EMContent> queries) {
  return retrieve(std::move(queries), RetrieveOptions());
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> MultimodalVectorRetriever::_retrieve_single(
    vexl_inference::EMContent query, RetrieveOptions options) {
  // Refused before embedding, so a bad call costs no model call.
  auto kwargs = checked_extra_keywords(options.extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD,
                                              "vector", PARAM_FILTERS, PARAM_OPTIONS});
  auto& capability = data_store()->vector();
  auto invoker = capability.em_invoker();
  // The invoker is looked up again on every query rather than kept from construction; if it is
  // missing at this point, the error is a runtime error.
  if (!invoker) {
    throw RetrievalRuntimeError(
        "The data store's vector capability has no embedding invoker. Use a multimodal data store and retry.");
  }
  // An embedding failure propagates from this await, so no search is made for that query.
  auto vector = co_await invoker->invoke(std::move(query));
  // Without `top_k`, no query options are sent and the store applies its default limit.
  auto query_options = _create_query_options(options.top_k);
  auto results = co_await capability.retrieve_by_vector(std::move(vector), std::move(options.query_filter),
                                                        std::move(query_options), std::move(kwargs));
  // Keeps chunks scored at or above the threshold; with no threshold the list is returned
  // unchanged. For example, scores 0.9, 0.1 and one unscored chunk with threshold 0.1 leave the
  // first two.
  co_return _apply_threshold_filter(std::move(results), options.threshold);
}

vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> MultimodalVectorRetriever::_retrieve_batch(
    std::vector<vexl_inference::EMContent> queries, RetrieveOptions options) {
  std::vector<vexl_core::awaitable<std::vector<vexl_core::Chunk>>> tasks;
  tasks.reserve(queries.size());
  // Each task gets its own copy of the options, because every query needs the same filter, limit
  // and extra keywords.
  for (auto& query : queries) tasks.push_back(_retrieve_single(std::move(query), options));
  // Results come back in task order, which is input order; an empty list creates no task, so
  // nothing is embedded or searched.
  return vexl_core::gather(std::move(tasks));
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> MultimodalVectorRetriever::_retrieve_single(
    std::optional<std::string> query, RetrieveOptions options) {
  // A present string becomes a text content; an absent query becomes an empty fused content, which
  // the invoker itself rejects.
  return _retrieve_single(query ? vexl_inference::EMContent(std::move(*query)) : vexl_inference::EMContent::fused({}),
                          std::move(options));
}

}  // namespace vexl_retrieval::retriever
