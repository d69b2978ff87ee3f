/*
 * Checks the PII-aware retriever's fusion settings and builds its entity filter. validate_weights
 * checks the count before any value and leaves the rescaling to the shared rank-fusion helper.
 * validate_retrieval_params checks rank_constant before min_candidate, so when both are bad,
 * rank_constant is the one reported.
 */
#include "vexl_retrieval/retriever/pii_aware_utils.hpp"

#include <cmath>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/rank_fusion.hpp"

namespace vexl_retrieval::retriever {

std::vector<double> validate_weights(const std::vector<double>& weights, const vexl_core::Logger* logger) {
  if (weights.size() != WEIGHTS_LEN) {
    throw RetrievalValueError(
        "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry.");
  }
  for (double weight : weights) {
    // `!(weight > 0)` is also true for NaN, which compares false with everything; isfinite then
    // refuses infinity.
    if (!(weight > 0) || !std::isfinite(weight)) {
      throw RetrievalValueError("All `weights` must be positive numbers. Replace non-positive weights and retry.");
    }
  }
  return utils::normalized_weights(weights, logger);
}

std::pair<int, int> validate_retrieval_params(int rank_constant, int min_candidate) {
  if (rank_constant <= 0) {
    throw RetrievalValueError(
        "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.");
  }
  if (min_candidate <= 0) {
    throw RetrievalValueError(
        "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.");
  }
  return {rank_constant, min_candidate};
}

vexl_datastore::FilterClause create_entity_filter(const std::vector<std::string>& pii_entities,
                                                  std::string metadata_entities_field) {
  // The names become a JSON array, which is the ANY clause's value.
  return vexl_datastore::any_(std::move(metadata_entities_field), nlohmann::ordered_json(pii_entities));
}

}  // namespace vexl_retrieval::retriever
