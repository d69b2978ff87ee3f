/*
 * Reads a model directory's config.json into a ModelConfig and checks it describes a model this
 * encoder can run. Checks run in a fixed order: the directory, the config file, JSON parsing,
 * model_type, hidden_act, the sizes, head divisibility, and the optional eps, pad id and label
 * count. Only then does it require the weights file and the tokenizer file. Every failure throws
 * `vexl_core::ValueError`, with the offending path in single quotes.
 */
#include "vexl_cross_encoder/model_config.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_cross_encoder {

namespace {

// The path is wrapped in single quotes. The tests search for exactly that quoting.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw vexl_core::ValueError(fmt::format("Cannot use the cross-encoder model at '{}': {}", path.string(), what));
}

void require_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload returns false instead of throwing, so an unreadable path is reported
  // as missing rather than as a filesystem exception.
  if (!std::filesystem::is_regular_file(path, error)) fail(path, "the file is missing");
}

// A fallback of 0 marks the key as required. A nonzero fallback is returned only when the key is
// absent; a present key is still validated.
std::size_t positive(const std::filesystem::path& path, const nlohmann::json& config, const char* key,
                     std::size_t fallback = 0) {
  if (!config.contains(key)) {
    if (fallback != 0) return fallback;
    fail(path, fmt::format("'{}' is missing", key));
  }
  const auto& value = config[key];
  // Negative integers, floats such as 32.0, strings and 0 are all rejected.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) {
    fail(path, fmt::format("'{}' is not a positive integer", key));
  }
  return value.get<std::size_t>();
}

}  // namespace

ModelConfig ModelConfig::from_directory(const std::filesystem::path& directory) {
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) fail(directory, "no such directory");
  const auto config_path = directory / "config.json";
  require_file(config_path);
  nlohmann::json config;
  try {
    std::ifstream in(config_path);
    config = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    fail(config_path, fmt::format("not JSON ({})", e.what()));
  }
  if (!config.is_object()) fail(config_path, "not a JSON object");

  ModelConfig out;
  out.directory = directory;
  // An absent model_type reads as an empty string and fails below with "model_type ''". The type
  // also decides which tokenizer file is required.
  const std::string type = config.value("model_type", "");
  if (type == "bert") {
    out.model_type = ModelType::bert;
    out.tokenizer = directory / "vocab.txt";
  } else if (type == "xlm-roberta") {
    out.model_type = ModelType::xlm_roberta;
    out.tokenizer = directory / "sentencepiece.bpe.model";
  } else {
    fail(config_path, fmt::format("model_type '{}' is not supported ('bert', 'xlm-roberta')", type));
  }
  // An absent hidden_act counts as "gelu".
  const std::string activation = config.value("hidden_act", "gelu");
  if (activation != "gelu") {
    fail(config_path, fmt::format("hidden_act '{}' is not supported ('gelu')", activation));
  }
  out.vocab_size = positive(config_path, config, "vocab_size");
  out.hidden_size = positive(config_path, config, "hidden_size");
  out.num_hidden_layers = positive(config_path, config, "num_hidden_layers");
  out.num_attention_heads = positive(config_path, config, "num_attention_heads");
  out.intermediate_size = positive(config_path, config, "intermediate_size");
  out.max_position_embeddings = positive(config_path, config, "max_position_embeddings");
  out.type_vocab_size = positive(config_path, config, "type_vocab_size", 2);
  // Each head gets hidden_size / num_attention_heads dimensions. For example, 32 hidden units with
  // 5 heads leaves a remainder of 2 and is rejected.
  if (out.hidden_size % out.num_attention_heads != 0) {
    fail(config_path, fmt::format("hidden_size {} is not a multiple of num_attention_heads {}", out.hidden_size,
                                  out.num_attention_heads));
  }
  // An absent eps keeps the default of 1e-12. `!(x > 0)` rejects 0 and negatives.
  if (config.contains("layer_norm_eps")) {
    if (!config["layer_norm_eps"].is_number() || !(config["layer_norm_eps"].get<double>() > 0)) {
      fail(config_path, "'layer_norm_eps' is not a positive number");
    }
    out.layer_norm_eps = config["layer_norm_eps"].get<double>();
  }
  // A missing or non-integer pad_token_id falls back to 1 for XLM-RoBERTa and keeps 0 for BERT.
  if (config.contains("pad_token_id") && config["pad_token_id"].is_number_integer()) {
    out.pad_token_id = config["pad_token_id"].get<std::int64_t>();
  } else if (out.model_type == ModelType::xlm_roberta) {
    out.pad_token_id = 1;
  }
  // A non-empty id2label object wins over num_labels. If neither applies, the default of 2 stays.
  if (config.contains("id2label") && config["id2label"].is_object() && !config["id2label"].empty()) {
    out.num_labels = config["id2label"].size();
  } else if (config.contains("num_labels")) {
    out.num_labels = positive(config_path, config, "num_labels");
  }
  out.weights = directory / "model.safetensors";
  // The weights file is checked before the tokenizer file, so a directory missing both reports
  // model.safetensors.
  require_file(out.weights);
  require_file(out.tokenizer);
  return out;
}

}  // namespace vexl_cross_encoder
