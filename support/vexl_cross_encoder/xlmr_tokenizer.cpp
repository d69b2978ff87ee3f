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
  const auto status = processor_->spm.Load(model_file.string());
  if (!status.ok()) {
    throw vexl_core::ValueError(
        fmt::format("Cannot read the SentencePiece model '{}': {}", model_file.string(), status.ToString()));
  }
}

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
  if (max_length < 4) throw vexl_core::ValueError("A pair needs a maximum length of at least 4 tokens");
  auto first = ids(a);
  auto second = ids(b);
  truncate_longest_first(first, second, max_length - 4);
  Encoding out;
  out.input_ids.push_back(bos_id);
  out.input_ids.insert(out.input_ids.end(), first.begin(), first.end());
  out.input_ids.push_back(eos_id);
  out.input_ids.push_back(eos_id);
  out.input_ids.insert(out.input_ids.end(), second.begin(), second.end());
  out.input_ids.push_back(eos_id);
  out.token_type_ids.assign(out.input_ids.size(), 0);
  return out;
}

}  // namespace vexl_cross_encoder
