/*
 * Checks that the XLM-R tokenizer loaded from the fixture SentencePiece model reproduces the ids
 * stored beside it, and that building it from a missing model file throws a value error whose
 * message names that path.
 */
#include "vexl_cross_encoder/xlmr_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/testdata_test.hpp"

namespace vexl_cross_encoder {
namespace {

// Ids that make_tiny_models.py recorded with Python's SentencePiece.
TEST(XlmRobertaTokenizer, IdsEqualThoseTheFixtureScriptRecorded) {
  const auto dir = fixtures::testdata() / "xlmr";
  fixtures::expect_recorded_tokens(XlmRobertaTokenizer(dir / "sentencepiece.bpe.model"), dir);
}

TEST(XlmRobertaTokenizer, AMissingModelFileIsNamed) {
  try {
    XlmRobertaTokenizer tokenizer("/nonexistent/sentencepiece.bpe.model");
    // Reached only if the constructor returns; an exception of any other type escapes and fails
    // the test.
    ADD_FAILURE() << "accepted";
  } catch (const vexl_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/sentencepiece.bpe.model"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexl_cross_encoder
