/*
 * Implements the PII-aware retriever. For each query it pulls the entity map and the masking flag
 * out of the extra keywords and has the resolver anonymise the query. With no entities, one vector
 * search runs. With entities, an entity-filtered search and a plain search run concurrently, are
 * fused by weighted reciprocal rank, then cut and thresholded. Either road ends by de-anonymising
 * every chunk concurrently, falling back to the chunk as it was. `PIIRetrieveOptions` converts to
 * plain `RetrieveOptions` by writing the map and flag into `extra`, where `_retrieve_single` reads
 * them back.
 */
#include "vexl_retrieval/retriever/pii_aware_retriever.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vexl_core/gather.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/rank_fusion.hpp"

namespace vexl_retrieval::retriever {
namespace {

using json = nlohmann::ordered_json;
using vexl_core::Chunk;
using Chunks = PIIAwareRetriever::Chunks;

constexpr std::string_view PARAM_PII_MAP = "pii_map";
constexpr std::string_view PARAM_IS_MASKED = "is_masked";

// Takes the entity map out of the extra keywords: a JSON object of texts, or
// null or absent for none.
pii_resolver::EntityMap take_entity_map(json& kwargs) {
  pii_resolver::EntityMap map;
  // An absent key leaves the keywords untouched. A null one is erased and yields an empty map, the
  // same as no entities.
  const auto found = kwargs.find(PARAM_PII_MAP);
  if (found == kwargs.end()) return map;
  if (!found->is_null()) {
    if (!found->is_object()) {
      throw RetrievalTypeError(fmt::format(
          "`pii_map` must be an object of entities and their tokens, not {}. Pass the entity map as an object and "
          "retry.",
          found->type_name()));
    }
    // A non-text token aborts the whole map. The keyword stays in place, because the erase below
    // is reached only on success.
    for (const auto& [entity, token] : found->items()) {
      if (!token.is_string()) {
        throw RetrievalTypeError(fmt::format(
            "`pii_map` maps an entity to a {}, not a token text. Pass every token as text and retry.",
            token.type_name()));
      }
      map.emplace(entity, token.get<std::string>());
    }
  }
  // Erased so the map never reaches the vector searches as a keyword.
  kwargs.erase(found);
  return map;
}

bool take_is_masked(json& kwargs) {
  const auto found = kwargs.find(PARAM_IS_MASKED);
  // Absent means unmasked. A present value must be a real JSON boolean, so 0 or "true" raise.
  if (found == kwargs.end()) return false;
  if (!found->is_boolean()) {
    throw RetrievalTypeError(
        fmt::format("`is_masked` must be a boolean, not {}. Pass true or false and retry.", found->type_name()));
  }
  const bool is_masked = found->get<bool>();
  kwargs.erase(found);
  return is_masked;
}

// The larger of `min_candidate` and half of `top_k` rounded up, where a
// missing or zero `top_k` counts as PII_DEFAULT_TOP_K.
int per_search_limit(std::optional<int> top_k, int min_candidate) {
  // Example: top_k 5 gives 2 + 1 = 3 per search, and top_k 10 gives 5. A negative top_k such as -3
  // gives -1, so `min_candidate` wins.
  const int k = top_k && *top_k != 0 ? *top_k : PII_DEFAULT_TOP_K;
  return std::max(min_candidate, k / 2 + (k % 2 > 0 ? 1 : 0));
}

}  // namespace

PIIRetrieveOptions::operator RetrieveOptions() const {
  // Rejects an `extra` that repeats a named keyword, pii_map and is_masked included, so the fields
  // are the only source of those two.
  RetrieveOptions forwarded{
      .query_filter = query_filter,
      .top_k = top_k,
      .threshold = threshold,
      .extra = checked_extra_keywords(extra, {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD,
                                              PARAM_PII_MAP, PARAM_IS_MASKED}),
  };
  // None becomes JSON null, which take_entity_map reads as no entities. Both keys are always
  // written, so a converted call always carries them.
  json map = nullptr;
  if (pii_map) {
    map = json::object();
    for (const auto& [entity, token] : *pii_map) map[entity] = token;
  }
  forwarded.extra[PARAM_PII_MAP] = std::move(map);
  forwarded.extra[PARAM_IS_MASKED] = is_masked;
  return forwarded;
}

PIIAwareRetriever::PIIAwareRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                                     std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver,
                                     PIIAwareRetrieverOptions options)
    : DatastoreChunkRetriever(std::move(data_store)) {
  // Runs after the base constructor, so whatever the base checks comes first, then this
  // capability, then the resolver.
  _require_capability(vexl_datastore::CapabilityType::VECTOR);
  if (!pii_resolver) throw RetrievalValueError("The PII resolver is invalid. Pass a valid PII resolver and retry.");
  pii_resolver_ = std::move(pii_resolver);
  // The constructor cannot see a subclass, so the logger is taken here, not
  // cached: it is named after this class.
  const auto logger = vexl_core::logger_for(*this);
  // Absent weights fall back to DEFAULT_WEIGHTS before validation, so the defaults go through the
  // same checks and rescaling.
  weights_ = validate_weights(options.weights.value_or(std::vector<double>(DEFAULT_WEIGHTS.begin(), DEFAULT_WEIGHTS.end())),
                              &logger);
  std::tie(rank_constant_, min_candidate_) = validate_retrieval_params(options.rank_constant, options.min_candidate);
  metadata_entities_field_ = std::move(options.metadata_entities_field);
}

Chunks PIIAwareRetriever::weighted_reciprocal_rank(std::vector<Chunks> doc_lists) const {
  return utils::weighted_reciprocal_rank(std::move(doc_lists), weights_, rank_constant_);
}

vexl_core::awaitable<Chunks> PIIAwareRetriever::_retrieve_single(std::optional<std::string> query,
                                                                 RetrieveOptions options) {
  // Named keywords repeated in `extra` are rejected here, before the resolver is called.
  PIISearch search{
      .query_filter = std::move(options.query_filter),
      .top_k = options.top_k,
      .threshold = options.threshold,
      .kwargs = checked_extra_keywords(std::move(options.extra),
                                       {PARAM_QUERY, PARAM_QUERY_FILTER, PARAM_TOP_K, PARAM_THRESHOLD}),
  };
  // Both keys come out of the keywords before any search sees them.
  pii_resolver::EntityMap pii_map = take_entity_map(search.kwargs);
  search.is_masked = take_is_masked(search.kwargs);

  vexl_core::LogFields start{{{"top_k", search.top_k ? json(*search.top_k) : json(nullptr)},
                              {"is_masked", search.is_masked},
                              {"has_pii_map", !pii_map.empty()}}};
  _logger().info(std::move(start), "Starting PII-aware retrieval");

  // A missing query is resolved as the empty text.
  auto resolving = _resolve_pii(query.value_or(""), std::move(pii_map), search.is_masked);
  auto resolved = co_await std::move(resolving);
  search.anonymized_query = std::move(resolved.first);
  search.pii_entities = std::move(resolved.second);

  // Keywords the searches set themselves; the second pair only exists on the
  // two-search road.
  if (search.pii_entities.empty()) {
    // By this point the resolver has already run. A conflicting keyword is refused before any
    // search is sent.
    search.kwargs = checked_extra_keywords(std::move(search.kwargs),
                                           {PARAM_FILTERS, PARAM_OPTIONS, "anonymized_query", "pii_entities"});
    auto answering = _semantic_only_search(std::move(search));
    co_return co_await std::move(answering);
  }
  search.kwargs = checked_extra_keywords(std::move(search.kwargs), {PARAM_FILTERS, PARAM_OPTIONS, "anonymized_query",
                                                                   "pii_entities", "merged_filter", "per_search_k"});
  // Both values are computed from `search` before it is moved into the call below.
  const int per_search_k = per_search_limit(search.top_k, min_candidate_);
  auto merged_filter = _merge_entity_filter(search.query_filter, _create_entity_filter(search.pii_entities));
  auto answering = _hybrid_search(std::move(search), std::move(merged_filter), per_search_k);
  co_return co_await std::move(answering);
}

vexl_core::awaitable<Chunks> PIIAwareRetriever::_semantic_only_search(PIISearch search) {
  auto searching = data_store()->vector().retrieve(search.anonymized_query, search.query_filter,
                                                   _create_query_options(search.top_k), search.kwargs);
  auto results = co_await std::move(searching);
  auto restoring = _deanonymize_chunks(_apply_threshold_filter(std::move(results), search.threshold));
  auto chunks = co_await std::move(restoring);
  _log_completion("Completed PII-aware retrieval (semantic-only)", chunks, search);
  co_return chunks;
}

vexl_core::awaitable<Chunks> PIIAwareRetriever::_hybrid_search(PIISearch search, vexl_datastore::Filter merged_filter,
                                                               int per_search_k) {
  const auto options = _create_query_options(per_search_k);
  auto& vector = data_store()->vector();
  // [filtered, semantic]: the order of the weights.
  std::vector<vexl_core::awaitable<Chunks>> searches;
  // Both searches share `options`, so each asks for `per_search_k` chunks.
  searches.push_back(vector.retrieve(search.anonymized_query, std::move(merged_filter), options, search.kwargs));
  searches.push_back(vector.retrieve(search.anonymized_query, search.query_filter, options, search.kwargs));
  auto joined = vexl_core::gather(std::move(searches));
  auto lists = co_await std::move(joined);

  auto fused = utils::weighted_reciprocal_rank(std::move(lists), weights_, rank_constant_);
  // The cut comes before the threshold, which tests the searches' own scores.
  if (search.top_k) fused.resize(std::min(fused.size(), static_cast<std::size_t>(std::max(*search.top_k, 0))));
  auto restoring = _deanonymize_chunks(_apply_threshold_filter(std::move(fused), search.threshold));
  auto chunks = co_await std::move(restoring);
  _log_completion("Completed PII-aware retrieval (hybrid)", chunks, search);
  co_return chunks;
}

vexl_datastore::Filter PIIAwareRetriever::_merge_entity_filter(std::optional<vexl_datastore::Filter> query_filter,
                                                               vexl_datastore::FilterClause entity_filter) const {
  // With no caller filter, the entity filter stands alone rather than being ANDed with nothing.
  if (!query_filter) return entity_filter;
  return vexl_datastore::and_(std::move(*query_filter), std::move(entity_filter));
}

vexl_datastore::FilterClause PIIAwareRetriever::_create_entity_filter(
    const std::vector<std::string>& pii_entities) const {
  return create_entity_filter(pii_entities, metadata_entities_field_);
}

vexl_core::awaitable<Chunks> PIIAwareRetriever::_deanonymize_chunks(Chunks chunks) {
  std::vector<vexl_core::awaitable<Chunk>> tasks;
  tasks.reserve(chunks.size());
  // Each chunk becomes its own task, so one failed restore affects only that chunk.
  for (auto& chunk : chunks) tasks.push_back(_safe_deanonymize(std::move(chunk)));
  auto joined = vexl_core::gather(std::move(tasks));
  co_return co_await std::move(joined);
}

vexl_core::awaitable<Chunk> PIIAwareRetriever::_safe_deanonymize(Chunk chunk) {
  // The lambda reads `chunk` by reference; `chunk` lives in this coroutine's frame until soft_fail
  // completes.
  auto work = [&] { return pii_resolver_->deanonymize_chunk(chunk); };
  vexl_core::SoftFailOptions options{.level = vexl_core::LogLevel::warning,
                                     .shows = vexl_core::SoftFailOptions::Shows::nothing,
                                     .fields = {{{"chunk_id", chunk.id}}},
                                     .error_fields = true};
  // Copied first, because soft_fail returns this copy when restoring fails.
  Chunk unchanged = chunk;
  co_return co_await vexl_core::soft_fail(
      _logger(), "Malformed pii_map detected during de-anonymization; returning chunk unchanged.", std::move(unchanged),
      work, std::move(options));
}

vexl_core::awaitable<std::pair<std::string, std::vector<std::string>>> PIIAwareRetriever::_resolve_pii(
    std::string query, pii_resolver::EntityMap pii_map, bool is_masked) {
  auto processing = pii_resolver_->process_query(std::move(query), std::move(pii_map), is_masked);
  auto result = co_await std::move(processing);
  // Only the search text and the entity list are kept from the resolver's result.
  co_return std::pair{std::move(result.anonymized_query), std::move(result.pii_entities)};
}

void PIIAwareRetriever::_log_completion(std::string_view message, const Chunks& chunks,
                                        const PIISearch& search) const {
  // Counts and the flag only, never any entity text.
  vexl_core::LogFields fields{{{"retrieved_count", chunks.size()},
                               {"pii_entities_detected", search.pii_entities.size()},
                               {"is_masked", search.is_masked}}};
  _logger().info(std::move(fields), "{}", message);
}

}  // namespace vexl_retrieval::retriever
