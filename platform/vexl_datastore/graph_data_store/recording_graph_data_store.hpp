#pragma once
// Graph stores for tests: they record every call, in order, and answer from
// a script or fail with a scripted error (after recording the call).

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "vexl_datastore/graph_data_store/graphiti_data_store.hpp"
#include "vexl_datastore/graph_data_store/light_rag_data_store.hpp"

namespace vexl_datastore::graph_data_store {

class RecordingGraphitiClient : public GraphitiClient {
 public:
  struct Search {
    std::string query;
    SearchConfig config;
    std::optional<std::vector<std::string>> group_ids;
  };

  std::vector<Search> searches;
  // Returned whole: the client does not apply the configuration's limit, so
  // tests see what the retriever keeps.
  std::vector<EpisodicNode> episodes;
  std::exception_ptr failure;

  vexl_core::awaitable<SearchResults> search_(std::string query, SearchConfig config,
                                              std::optional<std::vector<std::string>> group_ids) override;
};

class RecordingGraphitiDataStore : public GraphitiGraphRAGDataStore {
 public:
  struct Query {
    std::string query;
    std::size_t num_results;
  };

  std::vector<Query> queries;
  // Returned whole, whatever `num_results` asks for.
  std::vector<EntityEdge> facts;
  std::exception_ptr failure;
  std::optional<std::string> index;
  RecordingGraphitiClient client;

  vexl_core::awaitable<std::vector<EntityEdge>> query(std::string query, std::size_t num_results) override;
  std::optional<std::string> index_name() const override { return index; }
  GraphitiClient& graphiti() override { return client; }
};

class RecordingLightRAGDataStore : public BaseLightRAGDataStore {
 public:
  struct Query {
    std::string query;
    QueryParam param;
  };

  std::vector<Query> queries;
  nlohmann::ordered_json answer = "";
  std::exception_ptr failure;

  vexl_core::awaitable<nlohmann::ordered_json> query(std::string query, QueryParam param) override;
};

}  // namespace vexl_datastore::graph_data_store
