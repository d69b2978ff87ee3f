#pragma once
// Retrieval over a vector store whose chunks hold personal data in
// anonymised form.
//
// For each query the configured PII resolver swaps the caller's entities for
// their tokens (the entity map, `pii_map`). When the resolver reports no
// entity, one vector search answers; otherwise an entity-filtered search (the
// chunks whose "entities" metadata names one of them) and a plain search run
// at once, each for about half of `top_k` chunks, and their rankings are
// fused by weighted reciprocal rank ([filtered, semantic] weights), cut to
// `top_k` and thresholded. Every returned chunk then has its entities
// restored by the resolver; a chunk that fails to restore stays as it was,
// with a warning. Info records carry counts and flags only, never the query,
// an entity or a token.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_datastore/data_store.hpp"
#include "vexl_datastore/filters.hpp"
#include "vexl_retrieval/retriever/datastore_chunk_retriever.hpp"
#include "vexl_retrieval/retriever/pii_aware_utils.hpp"
#include "vexl_retrieval/retriever/pii_resolver/base.hpp"

namespace vexl_retrieval::retriever {

// Stands in for a missing or zero `top_k` in the candidate count.
inline constexpr int PII_DEFAULT_TOP_K = DEFAULT_TOP_K;

struct PIIAwareRetrieverOptions {
  // [filtered, semantic], two positive weights; none for DEFAULT_WEIGHTS.
  // Weights that do not sum to 1.0 are rescaled with a warning.
  std::optional<std::vector<double>> weights = {};
  int rank_constant = 60;
  // The least number of chunks each of the two searches asks for.
  int min_candidate = 1;
  // The metadata field the entity filter matches on.
  std::string metadata_entities_field = std::string(METADATA_ENTITIES_FIELD);
};

// The keywords of a PII-aware retrieval. They convert to the `RetrieveOptions`
// that every `retrieve` form takes, `pii_map` and `is_masked` under their
// names in `extra`, so a composite retriever that forwards plain
// RetrieveOptions reaches them too.
struct PIIRetrieveOptions {
  std::optional<vexl_datastore::Filter> query_filter = {};
  std::optional<int> top_k = {};
  std::optional<double> threshold = {};
  // The query's entities and their tokens; none or empty for none.
  std::optional<pii_resolver::EntityMap> pii_map = {};
  // Whether the query already holds tokens in place of its entities.
  bool is_masked = false;
  // Passed on to every vector search.
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();

  // Raises `RetrievalTypeError` for a keyword given both by name and in
  // `extra`, or for `extra` that is not a JSON object.
  operator RetrieveOptions() const;
};

class PIIAwareRetriever : public DatastoreChunkRetriever {
 public:
  using Chunks = std::vector<vexl_core::Chunk>;

  // Checks, in order: the store (`RetrievalTypeError` when null), its vector
  // capability, the resolver (null: `RetrievalValueError`), the weights (a
  // rescaling warning is logged before any later check fails), then
  // `rank_constant` and `min_candidate`; each failure is a
  // `RetrievalValueError`.
  PIIAwareRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                    std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver, PIIAwareRetrieverOptions options = {});

  // `retrieve` (from the retriever contract) answers one query (none: the
  // empty query) or each of a list of queries with one shared entity map.
  // Pass `PIIRetrieveOptions` for the entity map. An extra keyword that the
  // retrieval sets itself ("filters", "options", "anonymized_query",
  // "pii_entities", and on the two-search road "merged_filter" and
  // "per_search_k") raises `RetrievalTypeError` before any search.

  const std::shared_ptr<pii_resolver::BasePIIResolver>& pii_resolver() const noexcept { return pii_resolver_; }
  const std::vector<double>& weights() const noexcept { return weights_; }
  int rank_constant() const noexcept { return rank_constant_; }
  int min_candidate() const noexcept { return min_candidate_; }
  const std::string& metadata_entities_field() const noexcept { return metadata_entities_field_; }

  // Fuses [filtered, semantic] lists with the retriever's weights and rank
  // constant; the chunks keep their own scores. Raises `RetrievalValueError`
  // unless there are none or two lists.
  Chunks weighted_reciprocal_rank(std::vector<Chunks> doc_lists) const;

 protected:
  // One query on its way through the searches.
  struct PIISearch {
    std::string anonymized_query = {};
    std::vector<std::string> pii_entities = {};
    std::optional<vexl_datastore::Filter> query_filter = {};
    std::optional<int> top_k = {};
    std::optional<double> threshold = {};
    bool is_masked = false;
    vexl_core::Kwargs kwargs = vexl_core::Kwargs::object();  // to every vector search
  };

  vexl_core::awaitable<Chunks> _retrieve_single(std::optional<std::string> query, RetrieveOptions options) override;

  // One vector search with the caller's filter and `top_k` as the limit,
  // then the threshold; not cut to `top_k`.
  vexl_core::awaitable<Chunks> _semantic_only_search(PIISearch search);
  // The entity-filtered and the plain search at once, each for
  // `per_search_k` chunks; fused, cut to `top_k`, then thresholded.
  vexl_core::awaitable<Chunks> _hybrid_search(PIISearch search, vexl_datastore::Filter merged_filter,
                                              int per_search_k);
  // The entity filter alone, or the caller's filter AND the entity filter.
  vexl_datastore::Filter _merge_entity_filter(std::optional<vexl_datastore::Filter> query_filter,
                                              vexl_datastore::FilterClause entity_filter) const;
  vexl_datastore::FilterClause _create_entity_filter(const std::vector<std::string>& pii_entities) const;
  // The chunks with their entities restored, all at once, in their order; a
  // chunk that fails to restore stays as it was, with a warning.
  vexl_core::awaitable<Chunks> _deanonymize_chunks(Chunks chunks);
  // The resolver's search text and entities for `query`.
  vexl_core::awaitable<std::pair<std::string, std::vector<std::string>>> _resolve_pii(std::string query,
                                                                                       pii_resolver::EntityMap pii_map,
                                                                                       bool is_masked);

 private:
  vexl_core::awaitable<vexl_core::Chunk> _safe_deanonymize(vexl_core::Chunk chunk);
  void _log_completion(std::string_view message, const Chunks& chunks, const PIISearch& search) const;

  std::shared_ptr<pii_resolver::BasePIIResolver> pii_resolver_;
  std::vector<double> weights_;
  int rank_constant_ = 0;
  int min_candidate_ = 0;
  std::string metadata_entities_field_;
};

}  // namespace vexl_retrieval::retriever
