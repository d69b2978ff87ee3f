#pragma once
// A local cross-encoder: BERT or XLM-RoBERTa sequence classification read
// from a model directory (see model_config.hpp) and run on the CPU.
//
// `use_fp16` is accepted for compatibility; on the CPU the work is always
// fp32. A model computes on `num_threads` threads, the caller's and those of
// a pool of its own (compute_pool.hpp); a call returns when all is done.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexl_cross_encoder/model_config.hpp"
#include "vexl_cross_encoder/scorer.hpp"
#include "vexl_cross_encoder/wordpiece.hpp"

namespace vexl_cross_encoder {

namespace kernels {
struct Kernels;
}

struct CrossEncoderOptions {
  // Threads that compute a call, the caller's included: by default one per
  // core this process may use; 1 computes on the caller's thread alone.
  std::optional<std::size_t> num_threads = {};
};

class CrossEncoderModel {
 public:
  // Raises `vexl_core::ValueError` naming the path for a bad directory, and
  // naming the file and tensor for a missing or misshapen weight; also for
  // `num_threads` 0.
  explicit CrossEncoderModel(const std::filesystem::path& directory, CrossEncoderOptions options = {});
  // Computes with the kernel variant `kernels` (kernels.hpp) instead of the
  // widest the processor runs; for tests.
  CrossEncoderModel(const std::filesystem::path& directory, CrossEncoderOptions options,
                    const kernels::Kernels& kernels);
  ~CrossEncoderModel();
  CrossEncoderModel(CrossEncoderModel&&) noexcept;
  CrossEncoderModel& operator=(CrossEncoderModel&&) noexcept;

  const ModelConfig& config() const noexcept;
  std::size_t num_threads() const noexcept;
  // The longest pair the model reads, in tokens.
  std::size_t max_length() const noexcept;
  Encoding encode_pair(const TextPair& pair) const;
  // The classifier's logits for one encoded pair; raises
  // `vexl_core::ValueError` for ids outside the model's tables.
  std::vector<float> logits(const Encoding& encoding) const;
  // The logits of every encoding, in order, computed in one pass; the same
  // as one call per encoding, up to float rounding. Calls from several
  // threads take turns.
  std::vector<std::vector<float>> logits(std::span<const Encoding> batch) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FlagReranker : public CrossEncoderScorer {
 public:
  explicit FlagReranker(const std::filesystem::path& model_path, bool use_fp16 = true,
                        CrossEncoderOptions options = {});

  // Pairs per forward pass.
  static constexpr std::size_t batch_size = 32;

  // Logit 0 of every pair, in order, `batch_size` pairs per forward pass.
  std::vector<double> compute_score(const std::vector<TextPair>& pairs) override;

  bool use_fp16;

 private:
  CrossEncoderModel model_;
};

}  // namespace vexl_cross_encoder
