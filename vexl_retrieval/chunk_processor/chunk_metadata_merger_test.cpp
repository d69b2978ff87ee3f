/*
 * Tests ChunkMetadataMerger with a table of option, input and expected cases, plus targeted checks
 * of its error messages, the order of its checks and its public members. Each case builds a fresh
 * merger from its options, so no state carries over between cases.
 */
#include "vexl_retrieval/chunk_processor/chunk_metadata_merger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/chunk_metadata.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::chunk_processor {
namespace {

using json = nlohmann::ordered_json;
using Metadatas = std::vector<json>;

// Keys of the default merger map, taken from the same constants the implementation uses.
const std::string PREV(vexl_core::DefaultChunkMetadata::PREV_CHUNK_ID);
const std::string NEXT(vexl_core::DefaultChunkMetadata::NEXT_CHUNK_ID);

TEST(ChunkMetadataMerger, MergesTheKeysThatSurvive) {
  struct Case {
    std::string name;
    ChunkMetadataMergerOptions options;
    Metadatas metadatas;
    json expected;
  };
  // In the "given map" case NEXT loses its pick_last default and falls back to pick_first. In the
  // "default merger" case t joins x and y with the delimiter, k keeps its mapped pick_last, and n
  // shows that a null is rendered as None when joined.
  const std::vector<Case> cases{
      {"empty list, even with retained keys", {.retained_keys = std::set<std::string>{"a"}}, {}, json::object()},
      {"one mapping comes back equal", {}, {{{"a", 1}, {"b", nullptr}}}, {{"a", 1}, {"b", nullptr}}},
      {"keys not shared by all are dropped", {}, {{{"a", 1}, {"b", 2}}, {{"a", 3}, {"c", 4}}}, {{"a", 1}}},
      {"previous id of the first member, next id of the last",
       {},
       {{{PREV, "c0"}, {NEXT, "c2"}, {"page", 1}}, {{PREV, "c1"}, {NEXT, "c3"}, {"page", 2}}},
       {{PREV, "c0"}, {NEXT, "c3"}, {"page", 1}}},
      {"retained keys only", {.retained_keys = std::set<std::string>{"a"}}, {{{"a", 1}, {"b", 2}}, {{"a", 3}, {"b", 4}}},
       {{"a", 1}}},
      {"empty retained set keeps nothing", {.retained_keys = std::set<std::string>{}}, {{{"a", 1}}, {{"a", 2}}},
       json::object()},
      {"a given map replaces the default one",
       {.merger_func_map = std::map<std::string, Merger>{{"a", pick_last}}},
       {{{"a", 1}, {NEXT, "x"}}, {{"a", 2}, {NEXT, "y"}}},
       {{"a", 2}, {NEXT, "x"}}},
      {"default merger for unmapped keys, map entries still win",
       {.merger_func_map = std::map<std::string, Merger>{{"k", pick_last}},
        .default_merger_func = concatenate({.delimiter = ","})},
       {{{"t", "x"}, {"k", 1}, {"n", nullptr}}, {{"t", "y"}, {"k", 2}, {"n", 5}}},
       {{"t", "x,y"}, {"k", 2}, {"n", "None,5"}}},
      {"key order follows the first member", {}, {{{"z", 1}, {"a", 2}}, {{"a", 3}, {"z", 4}}}, {{"z", 1}, {"a", 2}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test report.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkMetadataMerger(c.options).merge(c.metadatas), c.expected);
  }
}

TEST(ChunkMetadataMerger, MissingRetainedKeysAreNamedBeforeAnyMergerRuns) {
  // Counts merger calls, showing that the missing-key error is raised before any merging.
  int calls = 0;
  ChunkMetadataMerger merger({.default_merger_func = [&](const std::vector<json>& v) { ++calls; return v[0]; },
                              .retained_keys = std::set<std::string>{"b", "author", "a"}});
  try {
    // Only a is common to both members, so b and author are missing; a is present and is not
    // reported.
    merger.merge({{{"a", 1}}, {{"a", 2}, {"b", 3}}});
    FAIL();
  } catch (const RetrievalValueError& e) {
    EXPECT_STREQ(e.what(),
                 "The following keys are missing in the metadata: {'author', 'b'}. Add the missing keys to the "
                 "chunk metadata and retry.");
  }
  EXPECT_EQ(calls, 0);
}

TEST(ChunkMetadataMerger, RejectsMembersThatAreNotMappingsAndEmptyMergers) {
  // The second member is an array, not an object, so the type check fails.
  EXPECT_THROW(ChunkMetadataMerger().merge({{{"a", 1}}, json::array()}), RetrievalTypeError);
  ChunkMetadataMerger merger;
  // A key with an entry holding an empty function raises, unlike a key without an entry, which
  // uses the default merger.
  merger.merger_map["a"] = Merger();
  EXPECT_THROW(merger.merge({{{"a", 1}}}), RetrievalValueError);
}

TEST(ChunkMetadataMerger, ChangedAttributesApplyToLaterMerges) {
  ChunkMetadataMerger merger;
  // The public members are read on every merge, so replacing default_merger after construction
  // takes effect; a has no map entry and therefore uses it.
  merger.default_merger = pick_last;
  EXPECT_EQ(merger.merge({{{"a", 1}}, {{"a", 2}}}), json({{"a", 2}}));
}

}  // namespace
}  // namespace vexl_retrieval::chunk_processor
