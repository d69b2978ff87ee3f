/*
 * Tests the full-text retriever against a recording store, which keeps each search it receives,
 * and against an in-memory store that really filters. The cases check the call shape the store
 * sees (query, filter, options and keywords) for each way options and extra keywords combine. They
 * also check that reserved or malformed keywords fail before any search, and that batch order and
 * store errors come through unchanged.
 */
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"

#include <gtest/gtest.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using vexl_core::Chunk;
using vexl_core::Kwargs;
using vexl_datastore::CapabilityType;
using vexl_datastore::FilterClause;
using vexl_datastore::QueryOptions;
using vexl_datastore::RecordingDataStore;

// Each test gets a fresh recording store that offers only the fulltext capability, which is what
// the retriever's constructor requires.
class Fulltext : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDataStore> store =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  FulltextRetriever retriever{store};

  // Expects exactly one recorded search; `at` still throws when there is none, so a missing search
  // fails the test rather than reading past the vector.
  const vexl_datastore::RecordedSearch& only_search() {
    EXPECT_EQ(store->searches.size(), 1U);
    return store->searches.at(0);
  }
};

TEST_F(Fulltext, SendsTheQueryOnlyWhenThereIsOne) {
  vexl_testing::run(retriever.retrieve());
  EXPECT_FALSE(only_search().query.has_value());
  EXPECT_FALSE(only_search().filters.has_value());
  EXPECT_FALSE(only_search().options.has_value());
  EXPECT_EQ(only_search().kwargs, Kwargs::object());
  // Cleared so that the next retrieve is again the only recorded search.
  store->searches.clear();
  // An empty query is still a query: it reaches the store as an empty string, not as no query.
  vexl_testing::run(retriever.retrieve(""));
  EXPECT_EQ(only_search().query, "");
}

TEST_F(Fulltext, PassesTheCallShapeToTheStore) {
  FilterClause clause{.key = "lang", .value = "en"};
  FilterClause theirs{.key = "lang", .value = "de"};
  struct Case {
    std::string name;
    RetrieveOptions options;
    std::optional<vexl_datastore::Filter> filters;
    std::optional<QueryOptions> sent_options;
    Kwargs kwargs;
  };
  // Each case gives the filter, options and keywords the store should receive. `top_k` 0 is sent
  // as limit 0, not treated as unset.
  const std::vector<Case> cases = {
      {"top_k 0 is a limit", {.top_k = 0}, std::nullopt, QueryOptions{.limit = 0}, Kwargs::object()},
      {"filter and store keyword", {.query_filter = clause, .extra = {{"fuzzy", true}}}, clause, std::nullopt,
       {{"fuzzy", true}}},
      {"threshold is passed on, not applied", {.threshold = 0.5}, std::nullopt, std::nullopt, {{"threshold", 0.5}}},
      {"caller's filters win",
       {.query_filter = clause, .extra = {{"filters", vexl_datastore::filter_to_json(theirs)}}}, theirs,
       std::nullopt, Kwargs::object()},
      {"caller's null filters remove the filter", {.query_filter = clause, .extra = {{"filters", nullptr}}},
       std::nullopt, std::nullopt, Kwargs::object()},
      {"caller's options win", {.top_k = 3, .extra = {{"options", {{"limit", 9}, {"order_by", "year"}}}}},
       std::nullopt, QueryOptions{.limit = 9, .order_by = "year"}, Kwargs::object()},
      {"caller's threshold keyword is passed on", {.extra = {{"threshold", 0.2}}}, std::nullopt, std::nullopt,
       {{"threshold", 0.2}}},
  };
  // Every search answers one unscored chunk, so a result of size one shows that nothing dropped it
  // for scoring.
  store->answer = [](const auto&) { return std::vector<Chunk>{Chunk{.id = "unscored"}}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->searches.clear();
    auto result = vexl_testing::run(retriever.retrieve("q", c.options));
    EXPECT_EQ(result.size(), 1U);  // no threshold step
    EXPECT_EQ(only_search().query, "q");
    EXPECT_EQ(only_search().filters, c.filters);
    EXPECT_EQ(only_search().options, c.sent_options);
    EXPECT_EQ(only_search().kwargs, c.kwargs);
  }
}

TEST_F(Fulltext, RefusesAKeywordThatIsAParameterAndAMalformedOverride) {
  // Each reserved name is refused whatever its value, null included.
  for (const auto& extra : {Kwargs{{"query", "x"}}, Kwargs{{"top_k", 1}}, Kwargs{{"query_filter", nullptr}}}) {
    EXPECT_THROW(vexl_testing::run(retriever.retrieve("q", {.extra = extra})), RetrievalTypeError) << extra.dump();
  }
  // "threshold" counts as reserved here only because the threshold option is also set.
  EXPECT_THROW(vexl_testing::run(retriever.retrieve("q", {.threshold = 0.1, .extra = {{"threshold", 0.2}}})),
               RetrievalTypeError);
  // A malformed filter or options override fails in the data-store layer, with that layer's error
  // type.
  EXPECT_THROW(vexl_testing::run(retriever.retrieve("q", {.extra = {{"filters", {{"key", "k"}}}}})),
               vexl_datastore::DataStoreValueError);
  EXPECT_THROW(vexl_testing::run(retriever.retrieve("q", {.extra = {{"options", {{"limit", "ten"}}}}})),
               vexl_datastore::DataStoreValueError);
  // Every case above fails before the store is asked, so no search was recorded.
  EXPECT_TRUE(store->searches.empty());
}

TEST_F(Fulltext, AnswersABatchOfTwoInInputOrderAndPassesStoreErrorsThrough) {
  // The results line up with the inputs: each query's first chunk id equals that query.
  auto results = vexl_testing::run(retriever.retrieve(std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].at(0).id, "a");
  EXPECT_EQ(results[1].at(0).id, "b");
  // A failure set on the store comes through as its own type, not wrapped in a retrieval error.
  store->failure = std::make_exception_ptr(vexl_datastore::NotSupportedException("Fuzzy search", "X"));
  EXPECT_THROW(vexl_testing::run(retriever.retrieve("q")), vexl_datastore::NotSupportedException);
}

TEST(FulltextRetriever, SearchesTheInMemoryStoreByFilterAlone) {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  vexl_testing::run(store->add_chunks({Chunk{.id = "a", .content = "one", .metadata = {{"lang", "en"}}},
                                       Chunk{.id = "b", .content = "two", .metadata = {{"lang", "de"}}},
                                       Chunk{.id = "c", .content = "three", .metadata = {{"lang", "en"}}}}));
  FulltextRetriever retriever(store);
  // With no query, only the "lang" filter picks chunks; "a" and "c" match and come back in the
  // order they were added.
  auto result = vexl_testing::run(retriever.retrieve(std::nullopt, {.query_filter = vexl_datastore::in_("lang", {"en"})}));
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].id, "a");
  EXPECT_EQ(result[1].id, "c");
}

}  // namespace
}  // namespace vexl_retrieval::retriever
