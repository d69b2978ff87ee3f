/*
 * Test doubles for the Graphiti client, the Graphiti store and the LightRAG store. Each call is
 * appended to its record before the scripted failure is rethrown, so a failing call is still
 * recorded. Without a failure, the scripted answer is returned as it stands, and arguments such as
 * limits are only recorded.
 */
#include "vexl_datastore/graph_data_store/recording_graph_data_store.hpp"

namespace vexl_datastore::graph_data_store {

vexl_core::awaitable<SearchResults> RecordingGraphitiClient::search_(
    std::string query, SearchConfig config, std::optional<std::vector<std::string>> group_ids) {
  searches.push_back(Search{std::move(query), std::move(config), std::move(group_ids)});
  if (failure) std::rethrow_exception(failure);
  co_return SearchResults{.episodes = episodes};
}

vexl_core::awaitable<std::vector<EntityEdge>> RecordingGraphitiDataStore::query(std::string query,
                                                                               std::size_t num_results) {
  queries.push_back(Query{std::move(query), num_results});
  if (failure) std::rethrow_exception(failure);
  co_return facts;
}

vexl_core::awaitable<nlohmann::ordered_json> RecordingLightRAGDataStore::query(std::string query,
                                                                              QueryParam param) {
  queries.push_back(Query{std::move(query), std::move(param)});
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace vexl_datastore::graph_data_store
