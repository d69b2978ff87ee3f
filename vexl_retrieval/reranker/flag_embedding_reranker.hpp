#pragma once
// Reranking with a local cross-encoder model.
//
// Every (query, content) pair goes to the scorer in one synchronous call;
// the chunks come back ordered from the highest score to the lowest, stably
// (equal scores keep their input order, a NaN score sorts after every
// number), unchanged. No network, no retry, no fallback, no logging: the
// scorer's errors pass through. Lists of at most one chunk are returned as
// given, without a call.
//
// The model constructor needs a build with VEXL_WITH_CROSS_ENCODER (the
// optional package "FlagEmbedding"); the scorer constructor works in every
// build.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_cross_encoder/scorer.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_retrieval::reranker {

struct FlagEmbeddingRerankerOptions {
  // Accepted for compatibility; the local model computes in fp32 on the CPU.
  bool use_fp16 = true;
};

class FlagEmbeddingReranker : public BaseReranker {
 public:
  // Loads the cross-encoder in the local directory `model_path` (config.json,
  // the tokenizer files and model.safetensors; nothing is downloaded).
  // Raises `vexl_core::OptionalPackageError` when this build has no local
  // cross-encoder, and `vexl_core::ValueError` naming the path when the
  // directory holds no usable model.
  explicit FlagEmbeddingReranker(const std::string& model_path, FlagEmbeddingRerankerOptions options = {});

  // Reranks with `scorer` (any cross-encoder, or a fake in tests).
  explicit FlagEmbeddingReranker(std::shared_ptr<vexl_cross_encoder::CrossEncoderScorer> scorer);

  // Held for the reranker's whole life.
  std::shared_ptr<vexl_cross_encoder::CrossEncoderScorer> reranker;

 protected:
  // Raises `vexl_core::ValueError` when the scorer returns another number of
  // scores than there are chunks.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;
};

}  // namespace vexl_retrieval::reranker
