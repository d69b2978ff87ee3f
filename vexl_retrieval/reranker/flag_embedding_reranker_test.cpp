/*
 * Tests FlagEmbeddingReranker with a FakeScorer that returns fixed scores and records each batch
 * of pairs. Cases cover ordering, the pairs sent, the score-count check, the no-call path and
 * error passthrough. When the cross-encoder backend is built, model loading is tested against
 * small model directories under the source tree; otherwise the package error is tested.
 */
#include "vexl_retrieval/reranker/flag_embedding_reranker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/imports.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

#if VEXL_WITH_CROSS_ENCODER
#include "vexl_cross_encoder/cross_encoder.hpp"
#endif

namespace vexl_retrieval::reranker {
namespace {

using vexl_core::Chunk;
using vexl_cross_encoder::TextPair;
using vexl_testing::chunks_of;
using vexl_testing::ids;

// Answers with the given scores and records every call.
class FakeScorer : public vexl_cross_encoder::CrossEncoderScorer {
 public:
  explicit FakeScorer(std::vector<double> scores) : scores(std::move(scores)) {}
  // Ignores the pairs' content and returns the same scores on every call, so a count mismatch is
  // easy to provoke.
  std::vector<double> compute_score(const std::vector<TextPair>& pairs) override {
    calls.push_back(pairs);
    return scores;
  }
  std::vector<double> scores;
  std::vector<std::vector<TextPair>> calls;
};

std::vector<Chunk> rerank(FlagEmbeddingReranker& reranker, std::vector<Chunk> chunks, std::string query = "q") {
  return vexl_testing::run(reranker.rerank(std::move(chunks), std::move(query)));
}

TEST(FlagEmbeddingReranker, OrdersByScoreHighestFirstStably) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> scores;
    std::vector<std::string> expected;
  };
  // In 'ties keep input order', scores {0.5, 0.7, 0.5} give c1, then c0 before c2, because the
  // sort is stable.
  const std::vector<Case> cases = {
      {"distinct", {0.1, 0.9, 0.5}, {"c1", "c2", "c0"}},
      {"ties keep input order", {0.5, 0.7, 0.5}, {"c1", "c0", "c2"}},
      {"all equal", {1, 1, 1}, {"c0", "c1", "c2"}},
      {"NaN after every number", {nan, -1e300, nan, 2.0}, {"c3", "c1", "c0", "c2"}},
      {"negative logits", {-3.5, -0.25, -7.0}, {"c1", "c0", "c2"}},
  };
  for (const auto& c : cases) {
    auto scorer = std::make_shared<FakeScorer>(c.scores);
    FlagEmbeddingReranker reranker(scorer);
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < c.scores.size(); ++i) contents.push_back("text " + std::to_string(i));
    auto input = chunks_of(contents);
    // A preset score on one chunk must come back unchanged, showing the reranker writes no scores.
    input[0].score = 0.125;
    const auto reranked = rerank(reranker, input);
    EXPECT_EQ(ids(reranked), c.expected) << c.name;
    // Ids carry the input position after 'c', so each result is compared with the input chunk it
    // came from.
    for (const auto& chunk : reranked) EXPECT_EQ(chunk, input[std::stoul(chunk.id.substr(1))]) << c.name;
    EXPECT_EQ(scorer->calls.size(), 1u) << c.name;
  }
}

TEST(FlagEmbeddingReranker, SendsQueryContentPairsInInputOrderUnchanged) {
  auto scorer = std::make_shared<FakeScorer>(std::vector<double>{1, 2});
  FlagEmbeddingReranker reranker(scorer);
  rerank(reranker, chunks_of({" A ", "b"}), " with spaces ");
  ASSERT_EQ(scorer->calls.size(), 1u);
  // Query and content are sent as given, whitespace included, in input order.
  EXPECT_EQ(scorer->calls[0], (std::vector<TextPair>{{" with spaces ", " A "}, {" with spaces ", "b"}}));
}

TEST(FlagEmbeddingReranker, AScoreCountOtherThanTheChunkCountRaises) {
  // Both too few and too many scores for three chunks raise.
  for (const auto& scores : {std::vector<double>{0.1, 0.2}, std::vector<double>{0.1, 0.2, 0.3, 0.4}}) {
    FlagEmbeddingReranker reranker(std::make_shared<FakeScorer>(scores));
    EXPECT_THROW(rerank(reranker, chunks_of({"a", "b", "c"})), vexl_core::ValueError);
  }
}

TEST(FlagEmbeddingReranker, AtMostOneChunkMakesNoCall) {
  auto scorer = std::make_shared<FakeScorer>(std::vector<double>{});
  FlagEmbeddingReranker reranker(scorer);
  // The fake's empty scores would fail the count check, so a clean return shows no call was made.
  EXPECT_TRUE(rerank(reranker, {}).empty());
  const auto one = chunks_of({"only"});
  EXPECT_EQ(rerank(reranker, one), one);
  EXPECT_TRUE(scorer->calls.empty());
}

TEST(FlagEmbeddingReranker, ScorerErrorsPassThroughUnchanged) {
  class Failing : public vexl_cross_encoder::CrossEncoderScorer {
   public:
    std::vector<double> compute_score(const std::vector<TextPair>&) override {
      throw vexl_core::RuntimeError("model failed");
    }
  };
  FlagEmbeddingReranker reranker(std::make_shared<Failing>());
  // The scorer's own exception type reaches the caller unwrapped.
  EXPECT_THROW(rerank(reranker, chunks_of({"a", "b"})), vexl_core::RuntimeError);
}

std::string tiny_model(const std::string& name) {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  // Falls back to the working directory when VEXL_SOURCE_DIR is unset.
  return (std::filesystem::path(root ? root : ".") / "support/vexl_cross_encoder/testdata" / name).string();
}

#if VEXL_WITH_CROSS_ENCODER

TEST(FlagEmbeddingReranker, LoadsALocalModelAndRanksByItsScores) {
  FlagEmbeddingReranker reranker(tiny_model("bert"));
  const auto* model = dynamic_cast<const vexl_cross_encoder::FlagReranker*>(reranker.reranker.get());
  ASSERT_NE(model, nullptr);
  // The default options leave use_fp16 true on the loaded model.
  EXPECT_TRUE(model->use_fp16);

  const auto chunks = chunks_of({"feed the starter", "paris is the capital", "bread needs flour", "the starter"});
  std::vector<TextPair> pairs;
  for (const auto& chunk : chunks) pairs.emplace_back("starter", chunk.content);
  // The expected order comes from a second model instance sorted by the same stable, highest-first
  // rule, so the test does not depend on the model's actual numbers.
  const auto scores = vexl_cross_encoder::FlagReranker(tiny_model("bert")).compute_score(pairs);
  std::vector<std::size_t> order = {0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<Chunk> expected;
  for (std::size_t i : order) expected.push_back(chunks[i]);
  EXPECT_EQ(rerank(reranker, chunks, "starter"), expected);

  FlagEmbeddingReranker fp32(tiny_model("xlmr"), {.use_fp16 = false});
  // use_fp16 false is passed through to the model.
  EXPECT_FALSE(dynamic_cast<const vexl_cross_encoder::FlagReranker&>(*fp32.reranker).use_fp16);
}

TEST(FlagEmbeddingReranker, ADirectoryWithoutAModelRaisesNamingIt) {
  try {
    FlagEmbeddingReranker reranker("/nonexistent/reranker-model");
    ADD_FAILURE() << "accepted";
  } catch (const vexl_core::ValueError& e) {
    // The error text must include the path that was tried.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/reranker-model"), std::string::npos) << e.what();
  }
}

#else

// The package check comes first: even a good model directory is not read.
TEST(FlagEmbeddingReranker, WithoutTheLocalBackendConstructionRaisesThePackageError) {
  // A real model directory and a nonexistent one must give the identical message.
  for (const auto& path : {tiny_model("bert"), std::string("/nonexistent/reranker-model")}) {
    try {
      FlagEmbeddingReranker reranker(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const vexl_core::OptionalPackageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The optional package 'FlagEmbedding' (extra 'flag_embedding') is not part of this build. "
                "Configure with -DVEXL_WITH_CROSS_ENCODER=ON and retry.");
    }
  }
}

#endif

}  // namespace
}  // namespace vexl_retrieval::reranker
