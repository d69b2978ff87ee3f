/*
 * Tests BaseReranker through two subclasses. Recording logs each query that reaches _rerank and
 * reverses the chunks; Delegating calls the base _rerank. The tests cover refused queries,
 * unchanged pass-through, when the check runs, the per-object flag and the base's error.
 */
#include "vexl_retrieval/reranker/reranker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using vexl_core::Chunk;

// Records what reaches `_rerank` and returns the chunks reversed.
class Recording : public BaseReranker {
 public:
  // Gets one entry per _rerank call, so an empty list proves the check stopped the call.
  std::vector<std::optional<std::string>> queries;

 protected:
  vexl_core::awaitable<std::vector<Chunk>> _rerank(std::vector<Chunk> chunks,
                                                   std::optional<std::string> query) override {
    queries.push_back(query);
    // Reversing makes the result differ from the input, which shows that rerank returns what
    // _rerank gives.
    co_return std::vector<Chunk>(chunks.rbegin(), chunks.rend());
  }
};

class Delegating : public BaseReranker {
 protected:
  vexl_core::awaitable<std::vector<Chunk>> _rerank(std::vector<Chunk> chunks,
                                                   std::optional<std::string> query) override {
    return BaseReranker::_rerank(std::move(chunks), std::move(query));
  }
};

const std::string query_message =
    "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.";

std::vector<Chunk> two_chunks() { return {Chunk{.id = "a", .content = "A"}, Chunk{.id = "b", .content = "B"}}; }

TEST(BaseReranker, RefusesAMissingOrBlankQuery) {
  // Missing, empty and white-space-only queries, each expected to fail with the same message.
  const std::vector<std::optional<std::string>> refused = {std::nullopt, "", "  ", "\n", "\u3000", " \t\r\n"};
  for (const auto& query : refused) {
    SCOPED_TRACE(query ? "'" + *query + "'" : "nullopt");
    Recording reranker;
    try {
      vexl_testing::run(reranker.rerank(two_chunks(), query));
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), query_message);
    }
    EXPECT_TRUE(reranker.queries.empty());
  }
}

TEST(BaseReranker, PassesTheQueryUnchangedAndReturnsWhatRerankGives) {
  Recording reranker;
  // The spaces around q must reach _rerank as given; the check strips the query only to test
  // whether it is blank.
  const auto result = vexl_testing::run(reranker.rerank(two_chunks(), " q "));
  ASSERT_EQ(reranker.queries.size(), 1u);
  EXPECT_EQ(reranker.queries[0], " q ");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].id, "b");
  // An empty chunk list with a valid query passes through and comes back empty.
  EXPECT_EQ(vexl_testing::run(reranker.rerank({}, "q")), std::vector<Chunk>{});
}

TEST(BaseReranker, ChecksOnlyWhenAwaited) {
  Recording reranker;
  // Calling only builds the awaitable; the check waits until run awaits it.
  auto pending = reranker.rerank(two_chunks());  // no error yet
  EXPECT_THROW(vexl_testing::run(std::move(pending)), RetrievalValueError);
}

TEST(BaseReranker, TheFlagSwitchedOffOnOneObjectOnly) {
  Recording relaxed;
  Recording strict;
  relaxed._require_query = false;
  for (const auto& query : std::vector<std::optional<std::string>>{std::nullopt, "", "  "}) {
    vexl_testing::run(relaxed.rerank(two_chunks(), query));
    EXPECT_THROW(vexl_testing::run(strict.rerank(two_chunks(), query)), RetrievalValueError);
  }
  // The relaxed reranker passes each query, nullopt included, to _rerank as given.
  EXPECT_EQ(relaxed.queries, (std::vector<std::optional<std::string>>{std::nullopt, "", "  "}));
  EXPECT_TRUE(strict.queries.empty());
}

TEST(BaseReranker, ASubclassDelegatingToTheBaseGetsNotImplemented) {
  Delegating reranker;
  try {
    vexl_testing::run(reranker.rerank(two_chunks(), "q"));
    ADD_FAILURE() << "no error";
  } catch (const RetrievalNotImplementedError& e) {
    // The base _rerank raises the error with its default message.
    EXPECT_EQ(e.message(), RetrievalNotImplementedError::default_message);
  }
}

}  // namespace
}  // namespace vexl_retrieval::reranker
