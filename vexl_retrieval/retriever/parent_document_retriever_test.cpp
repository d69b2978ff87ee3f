/*
 * Unit tests for ParentDocumentRetriever, built on recording stores that answer every search with
 * a fixed list and log each request, plus one end-to-end check on in-memory stores. `Stores` wires
 * a store with only the vector capability for children and one with only the fulltext capability
 * for parents. `run` builds a new retriever on them for each call, so request logs pile up across
 * calls on one `Stores`, but options do not carry over. The table tests trace child lists to
 * expected ids and count parent fetches. The other tests pin the exact child and parent requests,
 * the order of constructor checks, error pass-through and the defaults.
 */
#include "vexl_retrieval/retriever/parent_document_retriever.hpp"

#include <gtest/gtest.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_datastore::CapabilityType;
using vexl_datastore::RecordingDataStore;
using BlankSet = std::set<std::string, std::less<>>;

using vexl_testing::ids;

// A child whose metadata names `parent` (absent when null).
Chunk child(std::string id, Json parent = nullptr, std::optional<double> score = 1.0) {
  Chunk c{.id = std::move(id), .content = "child", .score = score};
  // A null `parent` leaves the field out entirely, for the no-id path. Any other JSON, numbers and
  // arrays included, is stored as is, so invalid ids can be tried.
  if (!parent.is_null()) c.metadata["parent_chunk"] = std::move(parent);
  return c;
}

// Parents score 0.25, unlike the children's default 1.0, so a test can tell whose score survived.
Chunk parent(std::string id, std::string content = "parent") {
  return Chunk{.id = std::move(id), .content = std::move(content), .score = 0.25};
}

// Returns the thrown message, or "<no error>", so a call that does not throw fails the comparison
// rather than passing.
std::string message_from(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

struct Stores {
  std::shared_ptr<RecordingDataStore> children =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  std::shared_ptr<RecordingDataStore> parents =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});

  Stores(std::vector<Chunk> child_hits, std::vector<Chunk> parent_rows) {
    // Both stores ignore the request and return their fixed lists. Score thresholds and matching
    // parents to ids therefore have to happen in the retriever.
    children->answer = [hits = std::move(child_hits)](const auto&) { return hits; };
    parents->answer = [rows = std::move(parent_rows)](const auto&) { return rows; };
  }
  std::vector<Chunk> run(ParentDocumentRetriever::Options options = {}, RetrieveOptions call = {}) {
    // A new retriever on each call; the stores and their `searches` logs are shared across calls.
    ParentDocumentRetriever retriever(children, parents, std::move(options));
    return vexl_testing::run(retriever.retrieve("q", std::move(call)));
  }
};

TEST(ParentDocumentRetriever, Constants) {
  EXPECT_EQ(DEFAULT_PARENT_METADATA_FIELD, "parent_chunk");
  EXPECT_EQ(DEFAULT_BLANK_ID_STR_SET, (BlankSet{"-", "", " "}));
  EXPECT_EQ(DEFAULT_FILTER_KEY_ID, "_id");
}

TEST(ParentDocumentRetriever, ChecksItsStoresInOrder) {
  auto vector_only = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  auto fulltext_only = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  struct Case {
    std::string name;
    std::shared_ptr<vexl_datastore::BaseDataStore> child, parent;
    std::optional<int> parent_top_k;
    std::string message;
  };
  // Every case passes parent_top_k -1, so each earlier failure has to win over the negative-cap
  // check, which proves the check order. Only the last case gets far enough to hit it.
  const std::vector<Case> cases = {
      {"no child store", nullptr, nullptr, -1, "The data store is invalid. Pass a valid data store and retry."},
      {"child without vector", fulltext_only, nullptr, -1,
       "`data_store` must have vector capability registered. Registered capabilities: [<CapabilityType.FULLTEXT: "
       "'fulltext'>]. Use a data store that supports the required capability and retry."},
      {"no parent store", vector_only, nullptr, -1, "The parent data store is invalid. Pass a valid data store and retry."},
      {"parent without fulltext", vector_only, vector_only, -1,
       "`parent_data_store` must have fulltext capability registered. Registered capabilities: "
       "[<CapabilityType.VECTOR: 'vector'>]. Use a data store that supports the required capability and retry."},
      {"negative parent_top_k", vector_only, fulltext_only, -1,
       "`parent_top_k` must not be negative. Pass zero, a positive integer or none and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_from([&] { ParentDocumentRetriever(c.child, c.parent, {.parent_top_k = c.parent_top_k}); }),
              c.message);
  }
  EXPECT_THROW(ParentDocumentRetriever(nullptr, fulltext_only), RetrievalTypeError);
  EXPECT_THROW(ParentDocumentRetriever(vector_only, vector_only), RetrievalValueError);
  ParentDocumentRetriever defaults(vector_only, fulltext_only);
  EXPECT_EQ(defaults.parent_metadata_field(), "parent_chunk");
  EXPECT_EQ(defaults.blank_id_str_set(), DEFAULT_BLANK_ID_STR_SET);
  EXPECT_EQ(defaults.filter_key_id(), "_id");
  EXPECT_EQ(defaults.parent_top_k(), std::nullopt);
}

TEST(ParentDocumentRetriever, ResolvesChildrenToParents) {
  struct Case {
    std::string name;
    std::vector<Chunk> children;
    std::vector<Chunk> parents;
    ParentDocumentRetriever::Options options;
    std::vector<std::string> expected;
    bool parents_asked = true;
  };
  // In the first case, c1 places p1, and c2 is dropped because p1 is already placed. Orphan c3
  // keeps its slot and c4 places p2. In "no parent found", c1 and c2 stand in for p1 and p2, and
  // the second c1 is dropped because p2 already has c2. In "no valid parent id", the cap of 1 and
  // deduplication are not applied, and no parent fetch happens.
  const std::vector<Case> cases = {
      {"shared parent, orphan, second parent",
       {child("c1", "p1"), child("c2", "p1"), child("c3"), child("c4", "p2")}, {parent("p1"), parent("p2")}, {},
       {"p1", "c3", "p2"}},
      {"missing parent: its child stands in",
       {child("c1", "p1"), child("c2", "p2"), child("c3", "p1")}, {parent("p1")}, {}, {"p1", "c2"}},
      {"no parent found", {child("c1", "p1"), child("c2", "p2"), child("c1", "p2")}, {}, {}, {"c1", "c2"}},
      {"duplicate orphans with some parent id", {child("c1"), child("c1"), child("c2", "p1")}, {parent("p1")}, {},
       {"c1", "p1"}},
      {"no valid parent id: children as found",
       {child("c1"), child("c1", "-"), child("c2", ""), child("c3", " "), child("c4", 7), child("c5", Json::array())},
       {parent("p1")}, {.parent_top_k = 1}, {"c1", "c1", "c2", "c3", "c4", "c5"}, false},
      {"no trimming", {child("c1", "  "), child("c2", " p1")}, {parent("  "), parent(" p1")}, {}, {"  ", " p1"}},
      {"empty blank set: '-' is an id", {child("c1", "-")}, {parent("-")}, {.blank_id_str_set = BlankSet{}}, {"-"}},
      {"empty id is sent but selects no parent", {child("c1", ""), child("c2", "p1")}, {parent(""), parent("p1")},
       {.blank_id_str_set = BlankSet{}}, {"c1", "p1"}},
      {"parent_top_k 2", {child("c1", "p1"), child("c3"), child("c4", "p2")}, {parent("p1"), parent("p2")},
       {.parent_top_k = 2}, {"p1", "c3"}},
      {"parent_top_k 0", {child("c1", "p1")}, {parent("p1")}, {.parent_top_k = 0}, {}},
      {"parent_top_k beyond", {child("c1", "p1")}, {parent("p1")}, {.parent_top_k = 9}, {"p1"}},
      {"custom field", {Chunk{.id = "c1", .metadata = {{"up", "p1"}}}}, {parent("p1")},
       {.parent_metadata_field = "up"}, {"p1"}},
      {"ten children, three parents",
       {child("c0", "a"), child("c1", "b"), child("c2", "a"), child("c3", "c"), child("c4", "b"), child("c5", "a"),
        child("c6", "c"), child("c7", "a"), child("c8", "b"), child("c9", "c")},
       {parent("c"), parent("b"), parent("a")}, {}, {"a", "b", "c"}},
      {"no children", {}, {parent("p1")}, {}, {}, false},
  };
  // Each case gets fresh stores, so the parent search count belongs to that case alone.
  // "parent_top_k 0" still fetches parents once before returning nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores(c.children, c.parents);
    EXPECT_EQ(ids(stores.run(c.options)), c.expected);
    EXPECT_EQ(stores.parents->searches.size(), c.parents_asked ? 1U : 0U);
  }
}

TEST(ParentDocumentRetriever, TheLaterOfTwoParentsWithOneIdWins) {
  Stores stores({child("c1", "p1")}, {parent("p1", "first"), parent("p1", "second")});
  auto result = stores.run();
  ASSERT_EQ(result.size(), 1U);
  // "second" shows the later row replaces the earlier one in the map. Score 0.25 shows the parent
  // keeps its own score, not the child's 1.0.
  EXPECT_EQ(result[0].content, "second");
  EXPECT_EQ(result[0].score, 0.25);
}

TEST(ParentDocumentRetriever, SendsTheCallersArgumentsToTheChildSearchOnly) {
  Stores stores({child("c1", "p1", 0.9), child("c2", "p2", 0.4), child("c3", "p1", 0.8), child("c4", "p3", 0.95)},
                {parent("p1")});
  const vexl_datastore::FilterClause caller{.key = "lang", .value = "en"};
  // Threshold 0.5 drops c2 (0.4), so p2 is never requested; c3 is dropped because p1 already holds
  // c1's place.
  auto result = stores.run({.filter_key_id = "doc_key"},
                           {.query_filter = caller, .top_k = 10, .threshold = 0.5, .extra = {{"ef_search", 64}}});
  // Parents are never filtered by score; p3 is not found, so c4 stands in.
  EXPECT_EQ(ids(result), (std::vector<std::string>{"p1", "c4"}));

  ASSERT_EQ(stores.children->searches.size(), 1U);
  const auto& search = stores.children->searches[0];
  EXPECT_EQ(search.capability, CapabilityType::VECTOR);
  EXPECT_EQ(search.query, "q");
  EXPECT_EQ(search.filters, vexl_datastore::Filter(caller));
  // top_k becomes the store limit, and the threshold is not sent; it is applied afterwards to the
  // returned scores.
  EXPECT_EQ(search.options, (vexl_datastore::QueryOptions{.limit = 10}));
  EXPECT_EQ(search.kwargs, (Json{{"ef_search", 64}}));

  ASSERT_EQ(stores.parents->searches.size(), 1U);
  const auto& fetch = stores.parents->searches[0];
  EXPECT_EQ(fetch.capability, CapabilityType::FULLTEXT);
  // The parent fetch carries no query, no options and none of the caller's extra keywords.
  EXPECT_EQ(fetch.query, std::nullopt);
  EXPECT_EQ(fetch.options, std::nullopt);
  EXPECT_EQ(fetch.kwargs, Json::object());
  // Ids in first-seen order, each once; only children above the threshold.
  EXPECT_EQ(fetch.filters, vexl_datastore::Filter(vexl_datastore::in_("doc_key", Json::array({"p1", "p3"}))));
}

TEST(ParentDocumentRetriever, EmptyAfterThresholdDoesNotAskForParents) {
  // c1 falls below the threshold, and c2, with no score, is dropped too. No child is left, so no
  // parent fetch is made.
  Stores stores({child("c1", "p1", 0.1), child("c2", "p1", std::nullopt)}, {parent("p1")});
  EXPECT_TRUE(stores.run({}, {.threshold = 0.5}).empty());
  EXPECT_TRUE(stores.parents->searches.empty());
}

TEST(ParentDocumentRetriever, StoreErrorsPassThroughUnchanged) {
  for (bool parent_fails : {false, true}) {
    SCOPED_TRACE(parent_fails);
    Stores stores({child("c1", "p1")}, {parent("p1")});
    // Each store is tried as the failing one. Each run builds a fresh retriever; the first run
    // checks the message and the second the exception type.
    auto& failing = parent_fails ? stores.parents : stores.children;
    failing->failure = std::make_exception_ptr(vexl_datastore::DataStoreValueError("store down"));
    EXPECT_EQ(message_from([&] { stores.run(); }), "store down");
    EXPECT_THROW(stores.run(), vexl_datastore::DataStoreValueError);
  }
  Stores stores({child("c1", "p1")}, {});
  // An extra keyword named "filters" is rejected before the child search is sent.
  EXPECT_THROW(stores.run({}, {.extra = {{"filters", 1}}}), RetrievalTypeError);
  EXPECT_TRUE(stores.children->searches.empty());
}

TEST(ParentDocumentRetriever, ResolvesParentsOnTheInMemoryStore) {
  auto children = std::make_shared<vexl_datastore::InMemoryDataStore>();
  auto parents = std::make_shared<vexl_datastore::InMemoryDataStore>();
  vexl_testing::run(children->add_chunks({
      Chunk{.id = "c1", .content = "sourdough starter feeding", .metadata = {{"parent_chunk", "bread"}}},
      Chunk{.id = "c2", .content = "sourdough loaf crumb", .metadata = {{"parent_chunk", "bread"}}},
      Chunk{.id = "c3", .content = "engine oil change", .metadata = {{"parent_chunk", "car"}}},
  }));
  vexl_testing::run(parents->add_chunks({
      Chunk{.id = "bread", .content = "All about sourdough bread."},
      Chunk{.id = "car", .content = "All about car maintenance."},
  }));
  ParentDocumentRetriever retriever(children, parents);
  // With top_k 2, the test expects both returned children to name "bread", so one parent comes
  // back with the parent store's content.
  auto result = vexl_testing::run(retriever.retrieve("sourdough starter", {.top_k = 2}));
  EXPECT_EQ(ids(result), (std::vector<std::string>{"bread"}));
  EXPECT_EQ(result[0].content, "All about sourdough bread.");
}

}  // namespace
}  // namespace vexl_retrieval::retriever
