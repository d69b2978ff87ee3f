#pragma once
// A cross-encoder model directory: config.json, the tokenizer files and
// model.safetensors, read from a local path only (nothing is downloaded).
//
// BERT ("bert", vocab.txt) and XLM-RoBERTa ("xlm-roberta",
// sentencepiece.bpe.model) sequence classifiers with the erf form of GELU
// ("gelu") are supported. An absent or incomplete directory, an unsupported
// model_type or hidden_act, or sizes that cannot describe a model raise
// `vexl_core::ValueError` naming the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vexl_cross_encoder {

enum class ModelType { bert, xlm_roberta };

struct ModelConfig {
  ModelType model_type = ModelType::bert;
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  std::int64_t pad_token_id = 0;
  // Labels of the classifier head: from "id2label", else "num_labels", else 2.
  std::size_t num_labels = 2;

  std::filesystem::path directory = {};
  std::filesystem::path weights = {};    // model.safetensors
  std::filesystem::path tokenizer = {};  // vocab.txt or sentencepiece.bpe.model

  // Reads `directory`/config.json and checks that the weights and the
  // tokenizer file of its model type are there.
  static ModelConfig from_directory(const std::filesystem::path& directory);
};

}  // namespace vexl_cross_encoder
