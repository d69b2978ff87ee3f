#pragma once
// The fixtures that testdata/make_tiny_models.py wrote (tiny BERT and
// XLM-RoBERTa models with their recorded token ids and logits), shared by
// the cross-encoder tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_cross_encoder::fixtures {

inline std::filesystem::path testdata() {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "support/vexl_cross_encoder/testdata";
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return nlohmann::json::parse(in);
}

// The ids of the texts and pairs recorded in `<directory>/tokens.json`. A
// pair recorded without token types has them all 0.
template <class Tokenizer>
void expect_recorded_tokens(const Tokenizer& tokenizer, const std::filesystem::path& directory) {
  const auto recorded = read_json(directory / "tokens.json");
  ASSERT_FALSE(recorded["texts"].empty());
  for (const auto& text : recorded["texts"]) {
    EXPECT_EQ(tokenizer.ids(text["text"].template get<std::string>()),
              text["ids"].template get<std::vector<std::int64_t>>())
        << text["text"];
  }
  ASSERT_FALSE(recorded["pairs"].empty());
  for (const auto& pair : recorded["pairs"]) {
    const auto max_length = pair["max_length"].template get<std::size_t>();
    const auto encoding = tokenizer.encode_pair(pair["query"].template get<std::string>(),
                                                pair["passage"].template get<std::string>(), max_length);
    EXPECT_EQ(encoding.input_ids, pair["input_ids"].template get<std::vector<std::int64_t>>()) << pair["query"];
    EXPECT_LE(encoding.input_ids.size(), max_length);
    const auto types = pair.contains("token_type_ids")
                           ? pair["token_type_ids"].template get<std::vector<std::int64_t>>()
                           : std::vector<std::int64_t>(encoding.input_ids.size(), 0);
    EXPECT_EQ(encoding.token_type_ids, types) << pair["query"];
  }
}

}  // namespace vexl_cross_encoder::fixtures
