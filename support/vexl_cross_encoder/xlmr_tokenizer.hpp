#pragma once
// The XLM-RoBERTa tokenizer: SentencePiece (sentencepiece.bpe.model) with
// the fairseq ids the model was trained with: <s> = 0, <pad> = 1, </s> = 2,
// <unk> = 3, every other piece its SentencePiece id plus one. A pair is
// "<s> a </s></s> b </s>".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "vexl_cross_encoder/wordpiece.hpp"

namespace vexl_cross_encoder {

class XlmRobertaTokenizer {
 public:
  static constexpr std::int64_t bos_id = 0, pad_id = 1, eos_id = 2, unk_id = 3;

  // Raises `vexl_core::ValueError` naming the file when it cannot be read.
  explicit XlmRobertaTokenizer(const std::filesystem::path& model_file);
  ~XlmRobertaTokenizer();
  XlmRobertaTokenizer(XlmRobertaTokenizer&&) noexcept;
  XlmRobertaTokenizer& operator=(XlmRobertaTokenizer&&) noexcept;

  std::vector<std::int64_t> ids(std::string_view text) const;

  // The texts cut longest first so that the whole fits in `max_length` (at
  // least 4); token types are all 0.
  Encoding encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const;

 private:
  struct Processor;
  std::unique_ptr<Processor> processor_;
};

}  // namespace vexl_cross_encoder
