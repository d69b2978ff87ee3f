/*
 * Recording property-graph backend and composite retriever for tests. Each builder appends its
 * name and keywords to `calls` and its typed arguments to the matching list. It then returns a set
 * object: the shared index, a fresh extractor, a new RecordedSubRetriever tagged with its kind, or
 * the shared composite. The composite's aretrieve records the search, may wait on a timer, then
 * fails or answers from its script. composite_kinds reads back which sub-retrievers the last
 * pg_retriever call received.
 */
#include "vexl_datastore/graph_data_store/recording_llama_index_data_store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexl_datastore::graph_data_store {

vexl_core::awaitable<std::vector<NodeWithScore>> RecordingPGRetriever::aretrieve(std::string query,
                                                                               vexl_core::Kwargs kwargs) {
  searches.push_back({std::move(query), std::move(kwargs)});
  // A zero or negative delay skips the timer entirely; a positive one suspends on a steady timer
  // bound to the awaiting coroutine's executor before the failure or results are produced.
  if (delay > std::chrono::milliseconds(0)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
  co_return results;
}

std::vector<std::string> RecordingPropertyGraphBackend::composite_kinds() const {
  std::vector<std::string> kinds;
  // Before any pg_retriever call there is nothing to read back, so the list is empty.
  if (pg_retriever_args.empty()) return kinds;
  for (const auto& sub : pg_retriever_args.back()) {
    // A sub-retriever not made by this backend has no kind and shows as "?", so it still holds its
    // place in the list.
    const auto* recorded = dynamic_cast<const RecordedSubRetriever*>(sub.get());
    kinds.push_back(recorded ? recorded->kind : "?");
  }
  return kinds;
}

std::shared_ptr<PropertyGraphIndex> RecordingPropertyGraphBackend::from_existing(FromExistingArgs args,
                                                                                 vexl_core::Kwargs kwargs) {
  calls.push_back({"from_existing", std::move(kwargs)});
  from_existing_args.push_back(std::move(args));
  return index;
}

std::shared_ptr<KGExtractor> RecordingPropertyGraphBackend::implicit_path_extractor() {
  calls.push_back({"implicit_path_extractor", vexl_core::Kwargs::object()});
  // Each call makes a new, plain extractor; only the call itself is recorded, with empty keywords.
  return std::make_shared<KGExtractor>();
}

std::shared_ptr<PGSubRetriever> RecordingPropertyGraphBackend::vector_context_retriever(VectorContextRetrieverArgs args,
                                                                                        vexl_core::Kwargs kwargs) {
  calls.push_back({"vector_context_retriever", std::move(kwargs)});
  vector_context_args.push_back(std::move(args));
  // Every call makes a new sub-retriever, so two builds of one kind are distinct objects that the
  // composite receives separately.
  return std::make_shared<RecordedSubRetriever>("vector_context");
}

std::shared_ptr<PGSubRetriever> RecordingPropertyGraphBackend::text_to_cypher_retriever(TextToCypherRetrieverArgs args,
                                                                                        vexl_core::Kwargs kwargs) {
  calls.push_back({"text_to_cypher_retriever", std::move(kwargs)});
  text_to_cypher_args.push_back(std::move(args));
  return std::make_shared<RecordedSubRetriever>("text_to_cypher");
}

std::shared_ptr<PGSubRetriever> RecordingPropertyGraphBackend::llm_synonym_retriever(LLMSynonymRetrieverArgs args,
                                                                                     vexl_core::Kwargs kwargs) {
  calls.push_back({"llm_synonym_retriever", std::move(kwargs)});
  llm_synonym_args.push_back(std::move(args));
  return std::make_shared<RecordedSubRetriever>("llm_synonym");
}

std::shared_ptr<PGRetriever> RecordingPropertyGraphBackend::pg_retriever(
    std::vector<std::shared_ptr<PGSubRetriever>> sub_retrievers, vexl_core::Kwargs kwargs) {
  calls.push_back({"pg_retriever", std::move(kwargs)});
  pg_retriever_args.push_back(std::move(sub_retrievers));
  // The same composite is returned by every call, so searches from any build land in one
  // `searches` record.
  return composite;
}

}  // namespace vexl_datastore::graph_data_store
