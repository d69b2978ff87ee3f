/*
 * Tests reorder_by_index on small replies built from index lists: the order it returns, whether
 * chunks come back intact, and which exception each malformed index or result raises. Each case
 * gets a fresh three() because the function takes its chunks by value and moves them out.
 */
#include "vexl_retrieval/reranker/reorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"
#include "vexl_testing/chunks.hpp"

namespace vexl_retrieval::reranker {
namespace {

using vexl_core::Chunk;
using vexl_testing::ids;
using json = nlohmann::ordered_json;

// Only the first chunk has metadata and a score, so the equality checks below notice if either is
// lost on the way through.
std::vector<Chunk> three() {
  return {Chunk{.id = "a", .content = "A", .metadata = {{"k", 1}}, .score = 0.5}, Chunk{.id = "b", .content = "B"},
          Chunk{.id = "c", .content = "C"}};
}

// Each index goes into an object with a relevance score, which the function ignores. The indexes
// are json so that malformed ones can be passed too.
json results(std::vector<json> indexes) {
  json out = json::array();
  for (auto& index : indexes) out.push_back({{"index", index}, {"relevance_score", 0.1}});
  return out;
}

TEST(ReorderByIndex, FollowsTheReplyOrder) {
  struct Case {
    std::string name;
    json reply;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"permutation", results({2, 0, 1}), {"c", "a", "b"}},
      {"a subset", results({2, 0}), {"c", "a"}},
      {"a repeat", results({1, 1, 0}), {"b", "b", "a"}},
      {"empty", json::array(), {}},
      {"extra members ignored", json::array({{{"relevance_score", 1}, {"index", 0}, {"document", "x"}}}), {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(reorder_by_index(three(), c.reply)), c.expected);
  }
  // Chunks come back unchanged, scores and metadata included.
  const auto reordered = reorder_by_index(three(), results({0}));
  EXPECT_EQ(reordered[0], three()[0]);
  // Index 0 is named twice, so the first mention is copied and the last is moved; both must still
  // equal the original.
  const auto repeated = reorder_by_index(three(), results({0, 0}));
  EXPECT_EQ(repeated[0], three()[0]);
  EXPECT_EQ(repeated[1], three()[0]);
}

TEST(ReorderByIndex, RefusesIndexesThatNameNoChunk) {
  // The valid 0 comes first, so each refused index sits at position 1. 3 is one past the end, and
  // 1.0 is refused even though it is a whole number.
  const std::vector<json> refused = {-1, 3, 1.0, 1.5, true, "1", nullptr, json::array({1}), json::object()};
  for (const auto& index : refused) {
    SCOPED_TRACE(index.dump());
    EXPECT_THROW(reorder_by_index(three(), results({0, index})), vexl_core::IndexError);
  }
  try {
    reorder_by_index(three(), results({3}));
  } catch (const vexl_core::IndexError& e) {
    EXPECT_EQ(e.message(),
              "Result 0 of the rerank reply has the index 3, which is not a position among 3 chunks. Check the rerank "
              "service and retry.");
  }
  // With no chunks, even index 0 is past the end.
  EXPECT_THROW(reorder_by_index({}, results({0})), vexl_core::IndexError);
}

TEST(ReorderByIndex, RefusesResultsWithoutAnIndex) {
  const std::vector<json> refused = {json::object({{"relevance_score", 1}}), 0, "0", json::array({0}), nullptr};
  for (const auto& item : refused) {
    SCOPED_TRACE(item.dump());
    EXPECT_THROW(reorder_by_index(three(), json::array({{{"index", 0}}, item})), vexl_core::KeyError);
  }
  // A reply that is a single object rather than a list fails before any result is read.
  EXPECT_THROW(reorder_by_index(three(), json::object({{"index", 0}})), vexl_core::TypeError);
}

}  // namespace
}  // namespace vexl_retrieval::reranker
