/*
 * Tests DedupeChunkProcessor by comparing whole output chunks: a table of cases for the id rule,
 * content folding, order and scores, then a test of an existing "dupes" record, and one showing
 * the caller's vector is left as it was. The helper `dedupe` runs the awaitable to completion, and
 * `chunk` builds inputs and expected chunks alike.
 */
#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_testing/run.hpp"

namespace vexl_retrieval::chunk_processor {
namespace {

using json = nlohmann::ordered_json;
using vexl_core::Chunk;

// The processor is handed chunks from a const reference, so it cannot move from the caller's
// vector; the last test relies on this.
std::vector<Chunk> dedupe(const std::vector<Chunk>& chunks) {
  DedupeChunkProcessor processor;
  return vexl_testing::run(processor.process_chunks(chunks));
}

// Score defaults to none, so an expected chunk built without one matches a kept chunk that lost
// its score by absorbing duplicates.
Chunk chunk(std::string id, std::string content, json metadata = json::object(),
            std::optional<double> score = std::nullopt) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata), .score = score};
}

TEST(DedupeChunkProcessor, DropsRepeatedIdsAndFoldsEqualContents) {
  struct Case {
    std::string name;
    std::vector<Chunk> input;
    std::vector<Chunk> expected;
  };
  // Each metadata has a distinct page, so a wrong id-to-metadata pairing in a "dupes" record shows
  // up as a mismatch.
  const json ma = {{"page", 1}}, mb = {{"page", 2}}, mc = {{"page", 3}}, md = {{"page", 4}};
  const std::vector<Case> cases{
      {"empty", {}, {}},
      {"nothing repeated: same chunks, same order, scores kept",
       {chunk("a", "x", ma, 0.9), chunk("b", "y", mb, 0.1)},
       {chunk("a", "x", ma, 0.9), chunk("b", "y", mb, 0.1)}},
      {"repeated id with new content is dropped, not recorded",
       {chunk("a", "x", ma), chunk("b", "y", mb), chunk("a", "z", mc), chunk("d", "x", md)},
       {chunk("a", "x", {{"page", 1}, {"dupes", {{"d", md}}}}), chunk("b", "y", mb)}},
      {"id first seen on a duplicate blocks later chunks",
       {chunk("a", "x", ma), chunk("b", "x", mb), chunk("b", "y", mc)},
       {chunk("a", "x", {{"page", 1}, {"dupes", {{"b", mb}}}})}},
      {"equal contents: duplicates in input order, kept chunk loses its score",
       {chunk("a", "x", ma, 0.5), chunk("c", "x", mc, 0.7), chunk("b", "x", mb)},
       {chunk("a", "x", {{"page", 1}, {"dupes", {{"c", mc}, {"b", mb}}}})}},
      {"contents differing in case, white space or normal form stay apart",
       {chunk("a", "Caf\u00e9"), chunk("b", "caf\u00e9"), chunk("c", "Caf\u00e9 "), chunk("d", "Cafe\u0301")},
       {chunk("a", "Caf\u00e9"), chunk("b", "caf\u00e9"), chunk("c", "Caf\u00e9 "), chunk("d", "Cafe\u0301")}},
      {"order of first appearance of each content",
       {chunk("a", "y"), chunk("b", "x"), chunk("c", "y")},
       {chunk("a", "y", {{"dupes", {{"c", json::object()}}}}), chunk("b", "x")}},
  };
  for (const auto& c : cases) {
    // Labels a failing comparison with the case name.
    SCOPED_TRACE(c.name);
    // Ordered JSON compares key order too: the record's order is checked.
    EXPECT_EQ(dedupe(c.input), c.expected);
  }
}

// With one chunk, its old "dupes" record comes back untouched. With a duplicate `n`, the record is
// replaced between "a" and "z", and `n`'s own nested record is stored verbatim as its metadata.
// Comparing dumps checks key order.
TEST(DedupeChunkProcessor, AnEarlierRecordStaysWithoutNewDuplicatesAndIsReplacedInPlaceWithThem) {
  const json earlier = {{"a", 1}, {"dupes", {{"old", json::object()}}}, {"z", 2}};
  auto unchanged = dedupe({chunk("k", "x", earlier)});
  EXPECT_EQ(unchanged.at(0).metadata.dump(), earlier.dump());

  auto replaced = dedupe({chunk("k", "x", earlier), chunk("n", "x", {{"dupes", {{"deep", json::object()}}}})});
  EXPECT_EQ(replaced.at(0).metadata.dump(),
            json({{"a", 1}, {"dupes", {{"n", {{"dupes", {{"deep", json::object()}}}}}}}, {"z", 2}}).dump());
}

TEST(DedupeChunkProcessor, LeavesTheCallersChunksUnchanged) {
  // Both chunks have content "x", so the processor really folds them. Afterwards the input must
  // still hold score 0.3 and both metadatas.
  const std::vector<Chunk> input{chunk("a", "x", {{"p", 1}}, 0.3), chunk("b", "x", {{"p", 2}})};
  const auto copy = input;
  dedupe(input);
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace vexl_retrieval::chunk_processor
