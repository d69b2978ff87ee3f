#include "vexl_cross_encoder/cross_encoder.hpp"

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

std::filesystem::path testdata() {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "support/vexl_cross_encoder/testdata";
}

// Logits that make_tiny_models.py computed with its own NumPy forward pass.
TEST(CrossEncoderModel, LogitsOfBothTinyModelsMatchTheReference) {
  for (const std::string name : {"bert", "xlmr"}) {
    const CrossEncoderModel model(testdata() / name);
    std::ifstream in(testdata() / name / "logits.json");
    ASSERT_TRUE(in) << name;
    const auto cases = nlohmann::json::parse(in);
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
      const Encoding encoding{c["input_ids"].get<std::vector<std::int64_t>>(),
                              c["token_type_ids"].get<std::vector<std::int64_t>>()};
      const auto logits = model.logits(encoding);
      const auto expected = c["logits"].get<std::vector<double>>();
      ASSERT_EQ(logits.size(), expected.size()) << name;
      for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], expected[i], 1e-4) << name;
    }
  }
}

TEST(FlagReranker, ScoresArePairLogitsInOrder) {
  FlagReranker reranker(testdata() / "bert");
  EXPECT_TRUE(reranker.use_fp16);
  const CrossEncoderModel model(testdata() / "bert");
  const std::vector<TextPair> pairs = {{"starter", "feed the starter"}, {"starter", "paris is the capital"}};
  const auto scores = reranker.compute_score(pairs);
  ASSERT_EQ(scores.size(), 2u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_NEAR(scores[i], model.logits(model.encode_pair(pairs[i])).at(0), 1e-6);
  }
  EXPECT_NE(scores[0], scores[1]);
}

TEST(CrossEncoderModel, IdsOutsideTheTablesAreRefused) {
  const CrossEncoderModel model(testdata() / "bert");
  EXPECT_THROW(model.logits({{2, 100000, 3}, {0, 0, 0}}), vexl_core::ValueError);
  EXPECT_THROW(model.logits({{2, 3}, {0, 7}}), vexl_core::ValueError);
  EXPECT_THROW(model.logits({{}, {}}), vexl_core::ValueError);
}

}  // namespace
}  // namespace vexl_cross_encoder
