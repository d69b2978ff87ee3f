#pragma once
// What the PII-aware retriever needs besides its class: its defaults, the
// checks of its fusion settings and the entity filter.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/filters.hpp"

namespace vexl_retrieval::retriever {

// The default metadata field the entity filter matches on: the chunk
// metadata entry "entities".
inline constexpr std::string_view METADATA_ENTITIES_FIELD = "metadata.entities";
// The number of fusion weights: [filtered, semantic].
inline constexpr std::size_t WEIGHTS_LEN = 2;
// The fusion weights when none are given.
inline constexpr std::array<double, WEIGHTS_LEN> DEFAULT_WEIGHTS{0.2, 0.8};
// Stands in for a missing or zero `top_k` when each search's candidate count
// is worked out.
inline constexpr int DEFAULT_TOP_K = 10;

// A new list of the two weights, rescaled to sum to 1.0 when their sum is
// not 1.0 within 1e-9 (relative and absolute); the rescaling logs a warning
// on `logger` when one is given. Raises `RetrievalValueError` unless there
// are exactly two weights, each a positive finite number.
std::vector<double> validate_weights(const std::vector<double>& weights, const vexl_core::Logger* logger = nullptr);

// The pair unchanged. Raises `RetrievalValueError` when either is not
// positive, `rank_constant` first.
std::pair<int, int> validate_retrieval_params(int rank_constant, int min_candidate);

// The filter that keeps the chunks whose list at `metadata_entities_field`
// holds at least one of `pii_entities` (in clear text, not tokens).
vexl_datastore::FilterClause create_entity_filter(
    const std::vector<std::string>& pii_entities,
    std::string metadata_entities_field = std::string(METADATA_ENTITIES_FIELD));

}  // namespace vexl_retrieval::retriever
