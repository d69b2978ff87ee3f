#pragma once
// Answers a query from a Graphiti knowledge graph: the facts that match it,
// then (when enabled) the episodes that a keyword search finds, as chunks,
// texts or one sectioned text.
//
// `retrieval_params` may hold the counts "num_results" (default 5, for both
// kinds), "num_facts" and "num_episodes" (default "num_results"), each a
// non-negative integer. `return_type` CHUNKS, STRINGS or STRING; DICT is
// refused. `only_need_context` and `extra` are ignored.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vexl_datastore/graph_data_store/graphiti_data_store.hpp"
#include "vexl_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace vexl_retrieval::retriever::graph_retriever {

struct GraphitiGraphRAGRetrieverOptions {
  // Also search the episodes on every call.
  bool include_episodes = false;
  // The result form of a call that names none: CHUNKS, STRINGS or STRING.
  ReturnType default_return_type = ReturnType::CHUNKS;
};

class GraphitiGraphRAGRetriever : public BaseGraphRAGRetriever {
 public:
  using DataStore = vexl_datastore::graph_data_store::GraphitiGraphRAGDataStore;
  using EntityEdge = vexl_datastore::graph_data_store::EntityEdge;
  using EpisodicNode = vexl_datastore::graph_data_store::EpisodicNode;

  // Raises `RetrievalTypeError` for a null store and `RetrievalValueError`
  // for a default return type it cannot give.
  explicit GraphitiGraphRAGRetriever(std::shared_ptr<DataStore> data_store,
                                     GraphitiGraphRAGRetrieverOptions options = {});

 protected:
  vexl_core::awaitable<GraphRetrieveResult> _retrieve(std::string query, GraphRetrieveOptions options) override;

  // The keyword (BM25) search of the episodes, at most `num_episodes`, within
  // the store's group when it has one.
  vexl_core::awaitable<std::vector<EpisodicNode>> _search_episodes(std::string query, std::size_t num_episodes);

  static nlohmann::ordered_json _build_fact_metadata(const EntityEdge& fact);
  static nlohmann::ordered_json _build_episode_metadata(const EpisodicNode& episode);
  static std::vector<vexl_core::Chunk> _convert_to_chunks(const std::vector<EntityEdge>& facts,
                                                          const std::vector<EpisodicNode>& episodes);
  static std::vector<std::string> _convert_to_strings(const std::vector<EntityEdge>& facts,
                                                      const std::vector<EpisodicNode>& episodes);
  static std::string _convert_to_string(const std::vector<EntityEdge>& facts,
                                        const std::vector<EpisodicNode>& episodes);

 private:
  std::shared_ptr<DataStore> data_store_;
  bool include_episodes_;
  ReturnType default_return_type_;
};

}  // namespace vexl_retrieval::retriever::graph_retriever
