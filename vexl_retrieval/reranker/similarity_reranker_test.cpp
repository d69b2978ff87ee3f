/*
 * Tests SimilarityReranker against a scripted invoker whose embed maps each text to a 2-d unit
 * vector, so each cosine can be read off the chunk text. A subclass exposes _rerank and wraps the
 * batch similarity hook to count its calls and to pad or trim its result. The fixture builds the
 * invoker and the reranker, and reads back the queries the invoker saw.
 */
#include "vexl_retrieval/reranker/similarity_reranker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_core/exceptions.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using vexl_core::Chunk;
using vexl_inference::EMContent;
using vexl_inference::ScriptedEMInvoker;
using vexl_inference::Vector;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using Texts = std::vector<std::string>;

// The exact text RetrievalValueError must carry for a missing, empty or blank query.
const std::string empty_query_message = "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.";

// Texts as 2-d vectors: "q..." points along x, and a chunk text names its
// angle to x in degrees ("45", "90", ...).
Vector angle_vector(const EMContent& content) {
  const auto text = content.text();
  if (text.starts_with("q")) return {1.0f, 0.0f};
  // Degrees to radians with pi taken from acos(-1): "45" gives (0.707, 0.707), whose cosine
  // against the query (1, 0) is 0.707; a text that is not a number makes std::stod throw.
  const double radians = std::stod(text) * std::acos(-1.0) / 180.0;
  return {static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))};
}

// Opens the hooks and counts the batch similarity calls; `extra` similarities
// are added to (or, negative, removed from) each batch result.
class Reranker : public SimilarityReranker {
 public:
  using SimilarityReranker::SimilarityReranker;
  using SimilarityReranker::_rerank;

  int batch_calls = 0;
  int extra = 0;

 protected:
  std::vector<double> _calculate_similarities(const Vector& query_vector,
                                              const std::vector<Vector>& vectors) const override {
    // The hook is const, so the counter is bumped through a const_cast.
    ++const_cast<Reranker*>(this)->batch_calls;
    auto out = SimilarityReranker::_calculate_similarities(query_vector, vectors);
    // extra = 1 turns two similarities into three and extra = -1 turns them into one, which trips
    // the count check in _rerank.
    if (extra > 0) out.resize(out.size() + static_cast<std::size_t>(extra), 0.0);
    if (extra < 0) out.resize(out.size() - static_cast<std::size_t>(-extra));
    return out;
  }
};

struct SimilarityFixture {
  // The lambda runs at once, and invoker is declared before reranker, so the invoker is ready when
  // the reranker is built from it.
  std::shared_ptr<ScriptedEMInvoker> invoker = [] {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    invoker->embed = angle_vector;
    return invoker;
  }();
  Reranker reranker{invoker};

  std::vector<Chunk> rerank(const Texts& contents, std::string query = "q") {
    // Runs the reranking to completion and returns the reordered chunks.
    return vexl_testing::run(reranker.rerank(chunks_of(contents), std::move(query)));
  }
  // The queries embedded so far, in order: the calls of a single content
  // that starts with "q".
  Texts queries() const {
    Texts out;
    for (const auto& call : invoker->calls) {
      if (call.size() == 1 && call.front().text().starts_with("q")) out.push_back(call.front().text());
    }
    return out;
  }
};

TEST(SimilarityReranker, OrdersByCosineWithTiesInInputOrderAndLeavesChunksAlone) {
  SimilarityFixture f;
  auto chunks = chunks_of({"90", "10", "45", "180", "-45", "0"});
  chunks[1].score = 0.25;
  auto ranked = vexl_testing::run(f.reranker.rerank(chunks, "q"));
  // The cosines are 0, 0.985, 0.707, -1, 0.707 and 1, so c5 and c1 lead; c2 and c4 tie at 0.707
  // and keep input order.
  EXPECT_EQ(ids(ranked), (Texts{"c5", "c1", "c2", "c4", "c0", "c3"}));
  // The moved chunk equals its input, score 0.25 included, so reranking only reorders.
  EXPECT_EQ(ranked[1], chunks[1]);
  EXPECT_EQ(f.reranker.batch_calls, 1);
  // One call for the query, one for every content.
  ASSERT_EQ(f.invoker->calls.size(), 2u);
  EXPECT_EQ(f.invoker->calls[1], (std::vector<EMContent>{"90", "10", "45", "180", "-45", "0"}));
}

TEST(SimilarityReranker, EmbedsEvenOneChunkAndNothingForNone) {
  SimilarityFixture f;
  // An empty list returns before anything is embedded.
  EXPECT_TRUE(f.rerank({}).empty());
  EXPECT_TRUE(f.invoker->calls.empty());
  // A single chunk is still embedded: one query call and one contents call.
  EXPECT_EQ(ids(f.rerank({"30"})), (Texts{"c0"}));
  EXPECT_EQ(f.invoker->calls.size(), 2u);
}

TEST(SimilarityReranker, TheHookChecksTheQueryItself) {
  SimilarityFixture f;
  // With the base's query requirement turned off, a blank query is still refused by _rerank
  // itself.
  f.reranker._require_query = false;
  for (std::optional<std::string> query : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \n\t")}) {
    try {
      vexl_testing::run(f.reranker.rerank({}, query));
      ADD_FAILURE() << "accepted a blank query";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(std::string(e.what()), empty_query_message);
    }
    EXPECT_THROW(vexl_testing::run(f.reranker._rerank({}, query)), RetrievalValueError);
  }
  EXPECT_TRUE(f.invoker->calls.empty());
}

TEST(SimilarityReranker, RefusesANullInvoker) {
  EXPECT_THROW(SimilarityReranker(nullptr), vexl_inference::InvokerValueError);
}

TEST(SimilarityReranker, CachesTheLatestQueryOnly) {
  struct Case {
    std::string name;
    Texts queries;
    Texts embedded;
  };
  // "A, B, A" embeds qa twice because only the latest query is kept; a trailing space makes a
  // different key.
  const std::vector<Case> cases = {
      {"same query twice", {"q1", "q1"}, {"q1"}},
      {"A, B, A", {"qa", "qb", "qa"}, {"qa", "qb", "qa"}},
      {"whitespace is part of the key", {"q1", "q1 ", "q1"}, {"q1", "q1 ", "q1"}},
  };
  for (const auto& c : cases) {
    SimilarityFixture f;
    // "0" has cosine 1 and "60" has 0.5, so c1 comes first in every case.
    for (const auto& query : c.queries) EXPECT_EQ(ids(f.rerank({"60", "0"}, query)), (Texts{"c1", "c0"})) << c.name;
    EXPECT_EQ(f.queries(), c.embedded) << c.name;
    // Each rerank makes one contents call, plus one call for each query it embeds.
    EXPECT_EQ(f.invoker->calls.size(), c.embedded.size() + c.queries.size()) << c.name;
  }
}

TEST(SimilarityReranker, AFailedOrEmptyQueryEmbeddingIsNotKept) {
  SimilarityFixture f;
  f.rerank({"0"}, "q1");
  f.invoker->failure = std::make_exception_ptr(vexl_inference::InvokerRuntimeError("down"));
  // q2 still shows in queries afterwards, so the call is recorded even though it fails and nothing
  // is cached for it.
  EXPECT_THROW(f.rerank({"0"}, "q2"), vexl_inference::InvokerRuntimeError);
  f.invoker->failure = nullptr;
  // The old entry stays: the earlier query is not embedded again.
  f.rerank({"0"}, "q1");
  // q1 appears once: the failed q2 left the q1 entry in place, so the third rerank used it.
  EXPECT_EQ(f.queries(), (Texts{"q1", "q2"}));

  f.invoker->embed = [](const EMContent& content) { return content.text() == "q3" ? Vector{} : angle_vector(content); };
  // Both attempts embed q3 again, since the empty answer was not cached.
  for (int i = 0; i < 2; ++i) {
    try {
      f.rerank({"0"}, "q3");
      ADD_FAILURE() << "an empty query embedding passed";
    } catch (const RetrievalRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The embedding model returned an empty query embedding. Check the embedding model and retry.");
    }
  }
  f.invoker->embed = angle_vector;
  EXPECT_EQ(ids(f.rerank({"90", "0"}, "q3")), (Texts{"c1", "c0"}));
  // The three q3 entries are the two empty answers and the final good one.
  EXPECT_EQ(f.queries(), (Texts{"q1", "q2", "q3", "q3", "q3"}));
}

TEST(SimilarityReranker, ConcurrentCallsWaitForTheQueryEmbedding) {
  struct Case {
    std::string name;
    Texts queries;
    std::vector<Texts> calls;
  };
  // The second call asks for its query only once the first has its own and
  // has moved on to the contents; a shared query is embedded once.
  const std::vector<Case> cases = {
      {"shared query", {"q", "q"}, {{"q"}, {"0"}, {"0"}}},
      {"two queries", {"qa", "qb"}, {{"qa"}, {"0"}, {"qb"}, {"0"}}},
  };
  for (const auto& c : cases) {
    SimilarityFixture f;
    // The delay keeps the first call's embedding pending while the second starts, so the two calls
    // overlap.
    f.invoker->delay = 20ms;
    boost::asio::io_context context;
    std::vector<std::vector<Chunk>> results;
    for (const auto& query : c.queries) {
      // Each call runs detached on the context; the handler collects its result and expects no
      // exception.
      boost::asio::co_spawn(context, f.reranker.rerank(chunks_of({"0"}), query),
                            [&](std::exception_ptr e, std::vector<Chunk> ranked) {
                              EXPECT_FALSE(e) << c.name;
                              results.push_back(std::move(ranked));
                            });
    }
    context.run();
    EXPECT_EQ(results.size(), c.queries.size()) << c.name;
    std::vector<Texts> calls;
    for (const auto& call : f.invoker->calls) {
      Texts texts;
      for (const auto& content : call) texts.push_back(content.text());
      calls.push_back(texts);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(SimilarityReranker, APairFunctionReplacesTheBatchCall) {
  SimilarityFixture f;
  std::vector<std::pair<Vector, Vector>> pairs;
  f.reranker.similarity_func = [&](const Vector& query, const Vector& chunk) {
    pairs.emplace_back(query, chunk);
    // sin 10° ≈ 0.17, sin 90° = 1 and sin 45° ≈ 0.71, which gives c1, c2, c0.
    return static_cast<double>(chunk[1]);  // the sine: higher angles first
  };
  EXPECT_EQ(ids(f.rerank({"10", "90", "45"})), (Texts{"c1", "c2", "c0"}));
  ASSERT_EQ(pairs.size(), 3u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, (Vector{1.0f, 0.0f}));
    // Each pair holds the query vector and the chunk's own vector, in input order.
    EXPECT_EQ(pairs[i].second, angle_vector(std::vector<std::string>{"10", "90", "45"}[i]));
  }
  // A pair function bypasses the batch hook entirely.
  EXPECT_EQ(f.reranker.batch_calls, 0);
}

TEST(SimilarityReranker, NotANumberSortsLastInInputOrder) {
  SimilarityFixture f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  f.reranker.similarity_func = [&](const Vector&, const Vector& chunk) {
    return chunk[0] < 0 ? nan : static_cast<double>(chunk[0]);
  };
  // Negative cosines become NaN, so 180, 135 and 120 are NaN; 0 (1), 30 (0.87) and 60 (0.5) lead,
  // then c0, c2 and c4 follow in input order.
  EXPECT_EQ(ids(f.rerank({"180", "60", "135", "0", "120", "30"})), (Texts{"c3", "c5", "c1", "c0", "c2", "c4"}));
}

TEST(SimilarityReranker, PairsSimilaritiesWithChunksStrictly) {
  for (const auto& [extra, message] : std::vector<std::pair<int, std::string>>{
           {-1, "zip() argument 2 is shorter than argument 1"}, {1, "zip() argument 2 is longer than argument 1"}}) {
    SimilarityFixture f;
    f.reranker.extra = extra;
    try {
      // Two chunks are checked against one similarity, then against three.
      f.rerank({"0", "90"});
      ADD_FAILURE() << message;
    } catch (const vexl_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace vexl_retrieval::reranker
