/*
 * Tests SimilarityBasedReranker with scripted and hashing invokers. It checks one deprecation
 * warning per successful construction and none for a failed one, ranking by cosine similarity, a
 * caller's similarity function, and from_config building both the invoker and the requested class.
 * Log records are captured to count the warnings.
 */
#include "vexl_retrieval/reranker/similarity_based_reranker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/hashing_em_invoker.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using vexl_core::LogCapture;
using vexl_core::LogLevel;
using vexl_inference::EMContent;
using vexl_inference::ScriptedEMInvoker;
using vexl_inference::Vector;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using Texts = std::vector<std::string>;

const std::string deprecation =
    "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.";

// Counts only warnings whose text matches exactly, so other warnings do not change the totals.
std::size_t deprecations(const LogCapture& capture) {
  std::size_t count = 0;
  for (const auto& record : capture.records(LogLevel::warning)) count += record.message == deprecation;
  return count;
}

// A subclass with an extra constructor argument, used to check that from_config forwards trailing
// arguments to the class it builds.
class Named : public SimilarityBasedReranker {
 public:
  Named(std::shared_ptr<vexl_inference::BaseEMInvoker> embeddings, std::string name)
      : SimilarityBasedReranker(std::move(embeddings)), name(std::move(name)) {}
  std::string name;
};

TEST(SimilarityBasedReranker, WarnsOncePerConstructionAndNotWhenItFails) {
  LogCapture capture;
  auto invoker = std::make_shared<ScriptedEMInvoker>();
  SimilarityBasedReranker first(invoker);
  SimilarityBasedReranker second(invoker);
  EXPECT_EQ(deprecations(capture), 2u);
  // The two warnings are the only records, so construction logs nothing else.
  EXPECT_EQ(capture.records().size(), 2u);

  capture.clear();
  try {
    SimilarityBasedReranker refused(invoker, SimilarityFunc{});
    ADD_FAILURE() << "an empty function was accepted";
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(std::string(e.what()), "similarity_func must be a callable. Pass a callable and retry.");
  }
  // The function is checked before the invoker.
  EXPECT_THROW(SimilarityBasedReranker(nullptr, SimilarityFunc{}), RetrievalValueError);
  // With a valid function but no invoker, the error comes from the invoker check instead.
  EXPECT_THROW(SimilarityBasedReranker(nullptr), vexl_inference::InvokerValueError);
  // Neither refused construction reached the constructor body, so no warning was logged.
  EXPECT_TRUE(capture.records().empty());
}

TEST(SimilarityBasedReranker, RanksSameOverOrthogonalOverOpposite) {
  auto invoker = std::make_shared<ScriptedEMInvoker>();
  invoker->embed = [](const EMContent& content) {
    const auto text = content.text();
    // The query q and "same" share {3, 4}; "orthogonal" has dot product 0 with it; any other text
    // maps to the opposite, {-3, -4}.
    if (text == "same" || text == "q") return Vector{3, 4};
    if (text == "orthogonal") return Vector{-4, 3};
    if (text == "zero") return Vector{0, 0};
    return Vector{-3, -4};
  };
  SimilarityBasedReranker reranker(invoker);
  auto ranked = vexl_testing::run(reranker.rerank(chunks_of({"opposite", "orthogonal", "same", "zero"}), "q"));
  // The scores are same 1, orthogonal 0, zero 0 and opposite -1. On the tie at 0 the test expects
  // c1 before c3, which is their input order.
  EXPECT_EQ(ids(ranked), (Texts{"c2", "c1", "c3", "c0"}));
}

TEST(SimilarityBasedReranker, CosineSimilarityOfPairs) {
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {2, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {0, 5}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 1}, {-1, -1}), -1.0);
  EXPECT_EQ(cosine_similarity({0, 0}, {1, 2}), 0.0);
  EXPECT_THROW(cosine_similarity({1, 0}, {1, 0, 0}), RetrievalValueError);
}

TEST(SimilarityBasedReranker, ACallerFunctionIsCalledOncePerChunk) {
  auto invoker = std::make_shared<ScriptedEMInvoker>();
  int calls = 0;
  SimilarityBasedReranker reranker(invoker, [&](const Vector&, const Vector& chunk) {
    ++calls;
    // Returns the chunk's first component, which every chunk shares, so the ranking below keeps
    // the input order.
    return static_cast<double>(chunk[0]);
  });
  // The default embedding is the call number: the query gets 1, the chunks 2.
  EXPECT_EQ(ids(vexl_testing::run(reranker.rerank(chunks_of({"a", "b", "c"}), "q"))), (Texts{"c0", "c1", "c2"}));
  // One call per chunk, each pairing the query vector with one chunk vector.
  EXPECT_EQ(calls, 3);
}

TEST(SimilarityBasedReranker, FromConfigBuildsTheClassItIsCalledOn) {
  LogCapture capture;
  auto plain = SimilarityBasedReranker::from_config("hashing", {}, {{"dimensions", 64}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(dynamic_cast<vexl_inference::HashingEMInvoker*>(plain->em_invoker().get()));
  EXPECT_TRUE(plain->similarity_func);

  int calls = 0;
  SimilarityFunc counting = [&](const Vector&, const Vector&) { return static_cast<double>(++calls); };
  auto given = SimilarityBasedReranker::from_config("hashing", {}, {}, counting);
  vexl_testing::run(given->rerank(chunks_of({"a", "b"}), "q"));
  // counting ignores its inputs and returns 1, then 2, so the call count shows that it replaced
  // the default.
  EXPECT_EQ(calls, 2);

  std::unique_ptr<Named> named = SimilarityBasedReranker::from_config<Named>("hashing", {}, {}, "mine");
  EXPECT_EQ(named->name, "mine");
  // One warning for each of the three rerankers built through from_config.
  EXPECT_EQ(deprecations(capture), 3u);

  // An unknown model id fails while the invoker is built, before any reranker exists.
  EXPECT_THROW(SimilarityBasedReranker::from_config("no-such-provider"), vexl_inference::InvokerValueError);
}

}  // namespace
}  // namespace vexl_retrieval::reranker
