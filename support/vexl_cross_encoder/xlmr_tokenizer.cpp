/*
 * Wraps a SentencePiece processor behind a pointer to a type the header leaves incomplete, so
 * users of the header need no SentencePiece include. `ids` moves piece ids into fairseq numbering.
 * `encode_pair` frames the ids through the shared `encode_pair_ids`.
 */
#include "vexl_cross_encoder/xlmr_tokenizer.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <sentencepiece_processor.h>

#include "vexl_core/exceptions.hpp"

namespace vexl_cross_encoder {

struct XlmRobertaTokenizer::Processor {
  sentencepiece::SentencePieceProcessor spm;
};

XlmRobertaTokenizer::XlmRobertaTokenizer(const std::filesystem::path& model_file)
    : processor_(std::make_unique<Processor>()) {
  // A failed load becomes a `ValueError` carrying the path and SentencePiece's status text.
  const auto status = processor_->spm.Load(model_file.string());
  if (!status.ok()) {
    throw vexl_core::ValueError(
        fmt::format("Cannot read the SentencePiece model '{}': {}", model_file.string(), status.ToString()));
  }
}

// Defined here, where `Processor` is complete, because the `unique_ptr` must see the full type in
// order to delete it.
XlmRobertaTokenizer::~XlmRobertaTokenizer() = default;
XlmRobertaTokenizer::XlmRobertaTokenizer(XlmRobertaTokenizer&&) noexcept = default;
XlmRobertaTokenizer& XlmRobertaTokenizer::operator=(XlmRobertaTokenizer&&) noexcept = default;

std::vector<std::int64_t> XlmRobertaTokenizer::ids(std::string_view text) const {
  std::vector<int> pieces;
  const auto status = processor_->spm.Encode(std::string(text), &pieces);
  if (!status.ok()) throw vexl_core::ValueError(fmt::format("SentencePiece could not encode a text: {}", status.ToString()));
  std::vector<std::int64_t> out;
  out.reserve(pieces.size());
  // SentencePiece's own <unk> is id 0; the fairseq dictionary has it at 3.
  for (int piece : pieces) out.push_back(piece == 0 ? unk_id : std::int64_t{piece} + 1);
  return out;
}

Encoding XlmRobertaTokenizer::encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const {
  // `second_type` stays 0, so every token type is 0. The 4 special tokens set the minimum
  // `max_length`.
  const PairTemplate frame{.open = {bos_id}, .middle = {eos_id, eos_id}, .close = {eos_id}};
  return encode_pair_ids(ids(a), ids(b), max_length, frame);
}

}  // namespace vexl_cross_encoder
