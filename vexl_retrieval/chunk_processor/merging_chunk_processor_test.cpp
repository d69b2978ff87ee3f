/*
 * Tests the processor that joins linked chunks into merged passages, driving it end to end through
 * `process_chunks` and comparing whole output chunks. The helpers build scored input chunks and
 * unscored expected outputs, so a leftover score, a lost metadata key or a wrong member order
 * fails the comparison. Table tests cover link following, duplicate restoration and covering.
 * Single tests cover members that no walk places, custom link keys, the mergers given in the
 * options, error reporting, the caller's unchanged input and the hand-off from
 * `DedupeChunkProcessor`.
 */
#include "vexl_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_text/errors.hpp"

namespace vexl_retrieval::chunk_processor {
namespace {

using json = nlohmann::ordered_json;
using vexl_core::Chunk;

const std::string PREV_ID(vexl_core::DefaultChunkMetadata::PREV_CHUNK_ID);
const std::string NEXT_ID(vexl_core::DefaultChunkMetadata::NEXT_CHUNK_ID);

// A fresh processor is built for each call, so no state carries from one case to the next.
std::vector<Chunk> merge(const std::vector<Chunk>& chunks, MergingChunkProcessorOptions options = {}) {
  MergingChunkProcessor processor(std::move(options));
  return vexl_testing::run(processor.process_chunks(chunks));
}

// A scored chunk whose content is its id in lower case, unless given.
Chunk chunk(const std::string& id, json metadata = json::object(), std::optional<std::string> content = {}) {
  std::string text = id;
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Every input gets a score of 0.5, so each expected output, which has none, proves the processor
  // drops scores.
  return Chunk{.id = id, .content = content.value_or(text), .metadata = std::move(metadata), .score = 0.5};
}

// A neighbour left as nullopt omits the key. The first cases show that an absent key stays absent
// in the output, while a given "-" is kept, though both read as no neighbour.
json links(std::optional<std::string> prev, std::optional<std::string> next) {
  json metadata = json::object();
  if (prev) metadata[PREV_ID] = *prev;
  if (next) metadata[NEXT_ID] = *next;
  return metadata;
}

// An output chunk: `metadata` plus "merged_ids", no score.
Chunk merged(const std::string& id, const std::string& content, std::vector<std::string> ids,
             json metadata = json::object()) {
  // "merged_ids" is added after whatever metadata the caller passes.
  metadata["merged_ids"] = std::move(ids);
  return Chunk{.id = id, .content = content, .metadata = std::move(metadata)};
}

std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

TEST(MergingChunkProcessor, JoinsLinkedChunksInLinkOrder) {
  struct Case {
    std::string name;
    std::vector<Chunk> input;
    std::vector<Chunk> expected;
  };
  // The overlap case joins "one two", "two three" and "three four" into "one\ntwo\nthree four",
  // keeping each shared word once. In the ring case the walk from A goes back to C and forward to
  // B, and each walk stops at an id already placed. The group therefore reads C, A, B and keeps
  // C's previous id B and B's next id C.
  const std::vector<Case> cases{
      {"empty", {}, {}},
      {"lone chunk with absent neighbours: new chunk, stripped content, no score",
       {chunk("A", {{PREV_ID, nullptr}, {NEXT_ID, "zz"}, {"page", 1}}, "  text \n")},
       {merged("A", "text", {"A"}, {{PREV_ID, nullptr}, {NEXT_ID, "zz"}, {"page", 1}})}},
      {"lone chunk with '-' neighbours", {chunk("A", links("-", "-"))}, {merged("A", "a", {"A"}, links("-", "-"))}},
      {"mutual links given out of order",
       {chunk("C", links("B", {}), "three four"), chunk("A", links({}, "B"), "one two"),
        chunk("B", links("A", "C"), "two three")},
       {merged("A-B-C", "one\ntwo\nthree four", {"A", "B", "C"})}},
      {"metadata merged along the chain",
       {chunk("B", {{PREV_ID, "A"}, {NEXT_ID, "C"}, {"page", 2}}), chunk("A", {{PREV_ID, "Z"}, {NEXT_ID, "B"}, {"page", 1}}),
        chunk("C", {{PREV_ID, "B"}, {NEXT_ID, "D"}, {"page", 3}})},
       {merged("A-B-C", "a\nb\nc", {"A", "B", "C"}, {{PREV_ID, "Z"}, {NEXT_ID, "D"}, {"page", 1}})}},
      {"one-way link followed from the chunk that names it",
       {chunk("B", links("A", {})), chunk("A")},
       {merged("A-B", "a\nb", {"A", "B"})}},
      {"one-way link not followed towards the chunk that names it",
       {chunk("A"), chunk("B", links("A", {}))},
       {merged("A", "a", {"A"}), merged("B", "b", {"B"}, links("A", {}))}},
      {"ring cut where the walks meet",
       {chunk("A", links("C", "B")), chunk("B", links("A", "C")), chunk("C", links("B", "A"))},
       {merged("C-A-B", "c\na\nb", {"C", "A", "B"}, links("B", "C"))}},
      {"same id twice: the first starts the group",
       {chunk("a", json::object(), "first"), chunk("a", json::object(), "second")},
       {merged("a", "first", {"a"})}},
      {"same id twice: a link reaches the later one",
       {chunk("b", links({}, "a"), "b text"), chunk("a", json::object(), "first"), chunk("a", links("b", {}), "second")},
       {merged("b-a", "b text\nsecond", {"b", "a"})}},
  };
  // Gathering follows only the links of chunks already taken. Starting from B, it reaches A
  // through B's previous id. Starting from A, which names nobody, it leaves B apart. With a
  // repeated id, b's next id reaches the second "a", and the first "a" then yields no output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge(c.input), c.expected);
  }
}

json with_dupes(json metadata, json dupes) {
  metadata["dupes"] = std::move(dupes);
  return metadata;
}

TEST(MergingChunkProcessor, RestoresRecordedDuplicatesAndDropsCoveredChunks) {
  struct Case {
    std::string name;
    std::vector<Chunk> input;
    std::vector<Chunk> expected;
  };
  const json d_meta = {{"src", "d"}};
  // In the first case the restored D stands before C, and both form groups of one. The earlier D
  // covers C, so only D is output, carrying D's recorded metadata, not C's. A two-member D-E
  // covers the lone C. When C-F and D-E are equally long, each holds a member outside the
  // duplicate pair, so both stay.
  const std::vector<Case> cases{
      {"lone chunk with one duplicate: the copy comes first and covers it",
       {chunk("C", with_dupes({{"src", "c"}}, {{"D", d_meta}}), "shared")},
       {merged("D", "shared", {"D"}, d_meta)}},
      {"duplicate joins its own neighbour",
       {chunk("C", with_dupes(json::object(), {{"D", links({}, "E")}}), "shared"), chunk("E", links("D", {}))},
       {merged("D-E", "shared\ne", {"D", "E"})}},
      {"both copies of a content survive through their own neighbours",
       {chunk("C", with_dupes(links({}, "F"), {{"D", links({}, "E")}}), "shared"), chunk("E", links("D", {})),
        chunk("F", links("C", {}))},
       {merged("D-E", "shared\ne", {"D", "E"}), merged("C-F", "shared\nf", {"C", "F"})}},
      {"a duplicate's own record is expanded one level only",
       {chunk("C", with_dupes(json::object(), {{"D", with_dupes(json::object(), {{"X", json::object()}})}}))},
       {merged("D", "c", {"D"}, {{"dupes", {{"X", json::object()}}}})}},
  };
  // The last case shows that D's own "dupes" record stays as plain metadata: X is never restored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge(c.input), c.expected);
  }
}

TEST(MergingChunkProcessor, MembersThatNeitherWalkReachesFollowInGatheringOrder) {
  // A -> B, but B names X as its previous chunk: gathering takes X, the walk
  // from A never places it.
  auto result = merge({chunk("A", links({}, "B")), chunk("B", links("X", {})), chunk("X")});
  EXPECT_EQ(ids_of(result), std::vector<std::string>{"A-B-X"});
  EXPECT_EQ(result.at(0).metadata["merged_ids"], json({"A", "B", "X"}));

  // Every member still ends up in exactly one output chunk.
  result = merge({chunk("A", links("Q", "B")), chunk("B", links("C", "Q")), chunk("C", links("A", {})),
                  chunk("Q", links({}, "A"))});
  // The walk back from A reaches Q, and the walk forward goes A, B and stops at Q, already placed.
  // C, reached only through B's previous id, is appended last, giving Q, A, B, C.
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].metadata["merged_ids"], json({"Q", "A", "B", "C"}));
}

TEST(MergingChunkProcessor, CustomLinkKeysReachTheDefaultMetadataMerger) {
  std::vector<Chunk> chunks{chunk("A", {{"before", "z0"}, {"after", "B"}}), chunk("B", {{"before", "A"}, {"after", "z9"}})};
  // With custom keys, the default metadata merger also keeps the first member's "before" and the
  // last member's "after", so z0 and z9 survive while the inner links drop out.
  auto result = merge(chunks, {.prev_chunk_id_metadata = "before", .next_chunk_id_metadata = "after"});
  EXPECT_EQ(result, (std::vector<Chunk>{merged("A-B", "a\nb", {"A", "B"}, {{"before", "z0"}, {"after", "z9"}})}));

  // A metadata merger that is given is used as it is.
  result = merge(chunks, {.prev_chunk_id_metadata = "before",
                          .next_chunk_id_metadata = "after",
                          .metadata_merger = ChunkMetadataMerger()});
  // A plain `ChunkMetadataMerger()` has no rules for "before" and "after", so both take A's
  // values, as "page" did in the chain case.
  EXPECT_EQ(result.at(0).metadata, json({{"before", "z0"}, {"after", "B"}, {"merged_ids", {"A", "B"}}}));
}

TEST(MergingChunkProcessor, CustomLinkKeysKeepTheRulesOfTheDefaultKeys) {
  std::vector<Chunk> chunks{chunk("A", {{PREV_ID, "p0"}, {NEXT_ID, "pA"}, {"before", "z0"}, {"after", "B"}}),
                            chunk("B", {{PREV_ID, "pB"}, {NEXT_ID, "p9"}, {"before", "A"}, {"after", "z9"}})};
  // The core keys are not followed here, yet they still merge first-and-last: p0 comes from A and
  // p9 from B.
  auto result = merge(chunks, {.prev_chunk_id_metadata = "before", .next_chunk_id_metadata = "after"});
  EXPECT_EQ(result.at(0).metadata,
            json({{PREV_ID, "p0"}, {NEXT_ID, "p9"}, {"before", "z0"}, {"after", "z9"}, {"merged_ids", {"A", "B"}}}));
}

TEST(MergingChunkProcessor, ContentThatIsNotUtf8IsTheCallersValueError) {
  try {
    // Neither content is valid UTF-8 on its own. The overlap merger's UnicodeError reaches the
    // caller as the cause of a RetrievalValueError.
    merge({chunk("A", links({}, "B"), "caf\xc3"), chunk("B", links("A", {}), "\xa9 au lait")});
    FAIL() << "merged";
  } catch (const RetrievalValueError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), vexl_text::UnicodeError);
  }
}

TEST(MergingChunkProcessor, UsesTheGivenIdAndContentMergers) {
  auto result = merge({chunk("A", links({}, "B")), chunk("B", links("A", {}))},
                      {.id_merger_func = concatenate({.delimiter = "+"}),
                       .content_merger_func = concatenate({.delimiter = " | "})});
  // `concatenate` neither removes overlap nor strips, so "a" and "b" join exactly as given.
  EXPECT_EQ(ids_of(result), std::vector<std::string>{"A+B"});
  EXPECT_EQ(result.at(0).content, "a | b");
}

TEST(MergingChunkProcessor, LeavesTheCallersChunksUnchangedSoASecondCallGivesTheSameResult) {
  const std::vector<Chunk> input{chunk("C", with_dupes(links({}, "F"), {{"D", links({}, "E")}}), "shared"),
                                 chunk("E", links("D", {})), chunk("F", links("C", {}))};
  const auto copy = input;
  MergingChunkProcessor processor;
  auto first = vexl_testing::run(processor.process_chunks(input));
  // The input holds a "dupes" record, so restoration runs. Comparing the input with its copy, and
  // repeating the call, checks that the processor writes only into its own chunks.
  EXPECT_EQ(input, copy);
  EXPECT_EQ(vexl_testing::run(processor.process_chunks(input)), first);
}

TEST(MergingChunkProcessor, TakesOverWhatDeduplicationFoldedAway) {
  DedupeChunkProcessor dedupe;
  MergingChunkProcessor merging;
  auto deduped = vexl_testing::run(dedupe.process_chunks({chunk("a", links({}, "b"), "x"), chunk("b", links("a", {}), "y"),
                                                          chunk("c", links({}, "d"), "x"), chunk("d", links("c", {}), "z")}));
  // c has the same content "x" as a, so deduplication folds c into a's "dupes" record and keeps a,
  // b and d.
  ASSERT_EQ(ids_of(deduped), (std::vector<std::string>{"a", "b", "d"}));
  auto result = vexl_testing::run(merging.process_chunks(deduped));
  // Merging restores c before a, so c joins d and a joins b, and c-d comes first.
  EXPECT_EQ(result, (std::vector<Chunk>{merged("c-d", "x\nz", {"c", "d"}), merged("a-b", "x\ny", {"a", "b"})}));
}

TEST(MergingChunkProcessor, RejectsUnreadableDuplicateRecordsAndNonStringMergerResults) {
  // Each record is rejected: a plain string, an id mapped to a number instead of a mapping, and
  // null.
  for (const json& record : {json("text"), json({{"D", 1}}), json(nullptr)}) {
    SCOPED_TRACE(record.dump());
    try {
      merge({chunk("C", {{"dupes", record}})});
      FAIL();
    } catch (const RetrievalValueError& e) {
      EXPECT_STREQ(e.what(),
                   "The duplicate record of chunk C must map duplicate ids to metadata mappings. Fix or remove its "
                   "\"dupes\" metadata and retry.");
    }
  }
  // `count` returns the number of values as a JSON number. A lone chunk still passes through both
  // mergers, so it returns 1.
  auto count = [](const std::vector<json>& values) { return json(values.size()); };
  try {
    merge({chunk("A")}, {.id_merger_func = count});
    FAIL();
  } catch (const RetrievalTypeError& e) {
    EXPECT_STREQ(e.what(), "The id merger returned 1, which is not a string. Use a merger that returns a string and "
                           "retry.");
  }
  EXPECT_THROW(merge({chunk("A")}, {.content_merger_func = count}), RetrievalTypeError);
}

}  // namespace
}  // namespace vexl_retrieval::chunk_processor
