#pragma once
// A Graphiti knowledge graph as the retrievers see it: the store's fact search
// and its Graphiti client's search, with the records both return. Adapters to
// a real Graphiti service derive from these classes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"

namespace vexl_datastore::graph_data_store {

// A date and time, naive or with a UTC offset, as Graphiti stores them.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Set for an aware date-time; whole microseconds, less than a day either way.
  std::optional<std::chrono::microseconds> utc_offset = {};

  // ISO 8601 text as Python's datetime.isoformat() writes it:
  // "2024-05-01T10:00:00", ".000123" when there are microseconds, then the
  // offset as "+HH:MM" (":SS" and ".ffffff" only when not zero).
  std::string isoformat() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A fact: a relationship edge that Graphiti extracted from its episodes.
struct EntityEdge {
  std::string uuid;
  std::string name;
  std::string fact;
  std::string source_node_uuid;
  std::string target_node_uuid;
  std::optional<DateTime> valid_at = {};
  std::optional<DateTime> invalid_at = {};
};

// An episode: a piece of source text stored in the graph.
struct EpisodicNode {
  std::string uuid;
  std::string name;
  std::string content;
  std::optional<std::string> source = {};  // the text form of Graphiti's episode type
  std::optional<std::string> source_description = {};
  std::optional<std::string> group_id = {};
  std::optional<DateTime> valid_at = {};
};

enum class EpisodeSearchMethod { bm25 };

struct EpisodeSearchConfig {
  std::vector<EpisodeSearchMethod> search_methods = {};
};

// What a search looks for; without an episode configuration it finds no
// episodes. `limit` caps the results of each kind.
struct SearchConfig {
  static constexpr std::size_t DEFAULT_SEARCH_LIMIT = 10;
  std::optional<EpisodeSearchConfig> episode_config = {};
  std::size_t limit = DEFAULT_SEARCH_LIMIT;
};

struct SearchResults {
  std::vector<EpisodicNode> episodes = {};
};

class GraphitiClient {
 public:
  virtual ~GraphitiClient() = default;

  // Searches the graph, within the given groups when `group_ids` is set.
  virtual vexl_core::awaitable<SearchResults> search_(std::string query, SearchConfig config,
                                                      std::optional<std::vector<std::string>> group_ids) = 0;
};

class GraphitiGraphRAGDataStore {
 public:
  virtual ~GraphitiGraphRAGDataStore() = default;

  // The facts that match `query`, best first, at most `num_results`.
  virtual vexl_core::awaitable<std::vector<EntityEdge>> query(std::string query, std::size_t num_results) = 0;
  // The graph's group id; empty or unset when the store has none.
  virtual std::optional<std::string> index_name() const = 0;
  // The store's Graphiti client, alive as long as the store.
  virtual GraphitiClient& graphiti() = 0;
};

}  // namespace vexl_datastore::graph_data_store
