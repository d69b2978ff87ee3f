/*
 * Answers a query from a Graphiti graph store by fetching facts (entity edges) and, when enabled,
 * episodes, then shaping them into chunks, texts or one sectioned string. `_retrieve` reads result
 * counts from a copy of the caller's parameters and drops any filter. It then queries the store
 * for facts and optionally runs a BM25 episode search scoped to the store's index name. Each list
 * is cut to its count before conversion. The DICT form is refused both at construction and on each
 * call.
 */
#include "vexl_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

using json = nlohmann::ordered_json;
namespace gds = vexl_datastore::graph_data_store;

// Run once for the constructor's default and again per call, since a call may pick another return
// type.
void require_supported(ReturnType return_type) {
  if (return_type == ReturnType::DICT) {
    throw RetrievalValueError(
        fmt::format("Invalid return type: {}. Use a supported return type and retry.", to_string(return_type)));
  }
}

// A count from the parameters: absent gives `fallback`; anything but a
// non-negative integer is refused, since the store and the cut would read it
// as something else.
std::size_t count(const json& params, std::string_view key, std::size_t fallback) {
  const auto found = params.find(key);
  if (found == params.end()) return fallback;
  // Unsigned and non-negative signed JSON integers pass. A float such as 2.0, a string, or a
  // negative value like -1 falls through to the error.
  if (found->is_number_unsigned()) return found->get<std::size_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::size_t>();
  throw RetrievalValueError(fmt::format(
      "The retrieval parameter '{}' must be a non-negative integer, got {}. Pass a whole number of results and "
      "retry.",
      key, vexl_model::py_repr(*found)));
}

template <class T>
std::vector<T> first(std::vector<T> items, std::size_t n) {
  if (items.size() > n) items.resize(n);
  return items;
}

// Absent text becomes JSON null, so the metadata key is present either way.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

GraphitiGraphRAGRetriever::GraphitiGraphRAGRetriever(std::shared_ptr<DataStore> data_store,
                                                     GraphitiGraphRAGRetrieverOptions options)
    : data_store_(std::move(data_store)),
      include_episodes_(options.include_episodes),
      default_return_type_(options.default_return_type) {
  // Checked before the return type, so a null store is reported first.
  if (!data_store_) throw RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.");
  require_supported(default_return_type_);
}

vexl_core::awaitable<GraphRetrieveResult> GraphitiGraphRAGRetriever::_retrieve(std::string query,
                                                                              GraphRetrieveOptions options) {
  // A per-call return type wins over the constructor default.
  const ReturnType return_type = options.return_type.value_or(default_return_type_);
  require_supported(return_type);
  json params = _copy_params(options.retrieval_params);
  const std::size_t num_results = count(params, "num_results", GraphitiRetrieverConfig::DEFAULT_NUM_RESULTS);
  // Both counts default to `num_results`: {"num_results": 2} gives up to 2 facts and 2 episodes,
  // while {"num_results": 2, "num_facts": 4} gives up to 4 facts and 2 episodes.
  const std::size_t num_facts = count(params, "num_facts", num_results);
  const std::size_t num_episodes = count(params, "num_episodes", num_results);
  _drop_filters(params);

  // The store gets `num_facts` as its limit, and the result is cut again in case it returns more.
  std::vector<EntityEdge> found = co_await data_store_->query(query, num_facts);
  const std::vector<EntityEdge> facts = first(std::move(found), num_facts);
  std::vector<EpisodicNode> episodes;
  if (include_episodes_) {
    std::vector<EpisodicNode> searched = co_await _search_episodes(std::move(query), num_episodes);
    episodes = std::move(searched);
  }

  // `default` covers CHUNKS; DICT cannot get here after `require_supported`.
  switch (return_type) {
    case ReturnType::STRINGS:
      co_return _convert_to_strings(facts, episodes);
    case ReturnType::STRING:
      co_return _convert_to_string(facts, episodes);
    default:
      co_return _convert_to_chunks(facts, episodes);
  }
}

vexl_core::awaitable<std::vector<GraphitiGraphRAGRetriever::EpisodicNode>> GraphitiGraphRAGRetriever::_search_episodes(
    std::string query, std::size_t num_episodes) {
  // The limit is the count asked for: the search's own default would cut
  // the episodes short without a word.
  gds::SearchConfig config{
      .episode_config = gds::EpisodeSearchConfig{.search_methods = {gds::EpisodeSearchMethod::bm25}},
      .limit = num_episodes};
  std::optional<std::vector<std::string>> group_ids;
  // Scoped to the store's index name only when there is a non-empty one; otherwise no group ids
  // are sent.
  if (auto index = data_store_->index_name(); index && !index->empty()) group_ids = std::vector{*index};
  gds::SearchResults results = co_await data_store_->graphiti().search_(query, std::move(config), std::move(group_ids));
  // Cut again to the count asked for, in case the search returns more than its limit.
  co_return first(std::move(results.episodes), num_episodes);
}

// `valid_at` and `invalid_at` appear only when set, as ISO text; the other five keys are always
// present.
json GraphitiGraphRAGRetriever::_build_fact_metadata(const EntityEdge& fact) {
  json metadata = {{"type", "fact"},
                   {"uuid", fact.uuid},
                   {"name", fact.name},
                   {"source_node_uuid", fact.source_node_uuid},
                   {"target_node_uuid", fact.target_node_uuid}};
  if (fact.valid_at) metadata["valid_at"] = fact.valid_at->isoformat();
  if (fact.invalid_at) metadata["invalid_at"] = fact.invalid_at->isoformat();
  return metadata;
}

// The three optional texts are always present, as null when absent; `valid_at` appears only when
// set.
json GraphitiGraphRAGRetriever::_build_episode_metadata(const EpisodicNode& episode) {
  json metadata = {{"type", "episode"},
                   {"uuid", episode.uuid},
                   {"name", episode.name},
                   {"source", optional_text(episode.source)},
                   {"source_description", optional_text(episode.source_description)},
                   {"group_id", optional_text(episode.group_id)}};
  if (episode.valid_at) metadata["valid_at"] = episode.valid_at->isoformat();
  return metadata;
}

// Facts come first, then episodes, and each chunk's id is the item's uuid.
std::vector<vexl_core::Chunk> GraphitiGraphRAGRetriever::_convert_to_chunks(const std::vector<EntityEdge>& facts,
                                                                            const std::vector<EpisodicNode>& episodes) {
  std::vector<vexl_core::Chunk> chunks;
  chunks.reserve(facts.size() + episodes.size());
  for (const auto& fact : facts) {
    chunks.push_back(vexl_core::Chunk{.id = fact.uuid, .content = fact.fact, .metadata = _build_fact_metadata(fact)});
  }
  for (const auto& episode : episodes) {
    chunks.push_back(vexl_core::Chunk{
        .id = episode.uuid, .content = episode.content, .metadata = _build_episode_metadata(episode)});
  }
  return chunks;
}

// Same order as the chunks: fact texts, then episode contents.
std::vector<std::string> GraphitiGraphRAGRetriever::_convert_to_strings(const std::vector<EntityEdge>& facts,
                                                                        const std::vector<EpisodicNode>& episodes) {
  std::vector<std::string> texts;
  texts.reserve(facts.size() + episodes.size());
  for (const auto& fact : facts) texts.push_back(fact.fact);
  for (const auto& episode : episodes) texts.push_back(episode.content);
  return texts;
}

// A section appears only when it has items. Two facts and no episodes give the facts header, a
// newline, then the two fact texts joined by a blank line, with no episodes header and no section
// separator. With nothing found, the result is an empty string.
std::string GraphitiGraphRAGRetriever::_convert_to_string(const std::vector<EntityEdge>& facts,
                                                          const std::vector<EpisodicNode>& episodes) {
  std::vector<std::string> sections;
  if (!facts.empty()) {
    std::vector<std::string_view> texts;
    for (const auto& fact : facts) texts.push_back(fact.fact);
    sections.push_back(fmt::format("{}\n{}", GraphitiRetrieverSeparators::FACTS,
                                   fmt::join(texts, GraphitiRetrieverSeparators::FACT)));
  }
  if (!episodes.empty()) {
    std::vector<std::string_view> texts;
    for (const auto& episode : episodes) texts.push_back(episode.content);
    sections.push_back(fmt::format("{}\n{}", GraphitiRetrieverSeparators::EPISODES,
                                   fmt::join(texts, GraphitiRetrieverSeparators::EPISODE)));
  }
  return fmt::format("{}", fmt::join(sections, GraphitiRetrieverSeparators::SECTION));
}

}  // namespace vexl_retrieval::retriever::graph_retriever
