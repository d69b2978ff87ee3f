#pragma once
// What the FlagEmbedding reranker needs of a cross-encoder: one relevance
// score per (query, passage) pair. Header only and free of the backend's
// dependencies, so the reranker builds without VEXL_WITH_CROSS_ENCODER.

#include <string>
#include <utility>
#include <vector>

namespace vexl_cross_encoder {

using TextPair = std::pair<std::string, std::string>;

class CrossEncoderScorer {
 public:
  virtual ~CrossEncoderScorer() = default;

  // One score per pair, in the order of the pairs; higher is more relevant.
  // Synchronous: the caller waits for the whole computation.
  virtual std::vector<double> compute_score(const std::vector<TextPair>& pairs) = 0;
};

}  // namespace vexl_cross_encoder
