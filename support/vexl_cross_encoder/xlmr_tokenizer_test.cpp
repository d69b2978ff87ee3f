#include "vexl_cross_encoder/xlmr_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_cross_encoder {
namespace {

std::filesystem::path fixtures() {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "support/vexl_cross_encoder/testdata/xlmr";
}

// Ids that make_tiny_models.py recorded with Python's SentencePiece.
TEST(XlmRobertaTokenizer, IdsEqualThoseTheFixtureScriptRecorded) {
  const XlmRobertaTokenizer tokenizer(fixtures() / "sentencepiece.bpe.model");
  std::ifstream in(fixtures() / "tokens.json");
  ASSERT_TRUE(in) << "tokens.json not found";
  const auto recorded = nlohmann::json::parse(in);
  ASSERT_FALSE(recorded["texts"].empty());
  for (const auto& text : recorded["texts"]) {
    EXPECT_EQ(tokenizer.ids(text["text"].get<std::string>()), text["ids"].get<std::vector<std::int64_t>>())
        << text["text"];
  }
  ASSERT_FALSE(recorded["pairs"].empty());
  for (const auto& pair : recorded["pairs"]) {
    const auto encoding = tokenizer.encode_pair(pair["query"].get<std::string>(), pair["passage"].get<std::string>(),
                                                pair["max_length"].get<std::size_t>());
    EXPECT_EQ(encoding.input_ids, pair["input_ids"].get<std::vector<std::int64_t>>()) << pair["query"];
    EXPECT_LE(encoding.input_ids.size(), pair["max_length"].get<std::size_t>());
    EXPECT_EQ(encoding.token_type_ids, std::vector<std::int64_t>(encoding.input_ids.size(), 0));
  }
}

TEST(XlmRobertaTokenizer, AMissingModelFileIsNamed) {
  try {
    XlmRobertaTokenizer tokenizer("/nonexistent/sentencepiece.bpe.model");
    ADD_FAILURE() << "accepted";
  } catch (const vexl_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/sentencepiece.bpe.model"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexl_cross_encoder
