/*
 * Typed tests run the same cases against the vector and hybrid retrievers over a recording store.
 * They check which capability is searched and how top_k, threshold, filter and extra keywords
 * reach the store. They also cover refusal of keywords the retriever sets itself, batch order and
 * store-error pass-through. One separate test ranks real chunks in the in-memory store.
 */
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

#include <gtest/gtest.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using vexl_core::Chunk;
using vexl_core::Kwargs;
using vexl_datastore::CapabilityType;
using vexl_datastore::QueryOptions;
using vexl_datastore::RecordingDataStore;

// The vector and hybrid retrievers differ only in the capability they search.
template <class R, CapabilityType C>
struct Kind {
  using Retriever = R;
  // The capability each search made by `R` must record.
  static constexpr CapabilityType capability = C;
};

template <class K>
class QuerySearch : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDataStore> store = std::make_shared<RecordingDataStore>();
  // Each typed case builds its own store and retriever, so recorded searches never leak between
  // cases.
  typename K::Retriever retriever{store};
};

using Kinds = ::testing::Types<Kind<VectorRetriever, CapabilityType::VECTOR>,
                               Kind<HybridRetriever, CapabilityType::HYBRID>>;
TYPED_TEST_SUITE(QuerySearch, Kinds);

// Covers every threshold edge: no score, exactly 0.0, 0.5 and a negative score.
std::vector<Chunk> scored_chunks() {
  return {Chunk{.id = "none"}, Chunk{.id = "zero", .score = 0.0}, Chunk{.id = "half", .score = 0.5},
          Chunk{.id = "low", .score = -1.0}};
}

using vexl_testing::ids;

// A call with no argument at all raises before searching, while an explicit `std::nullopt`
// searches and returns all 4 chunks.
TYPED_TEST(QuerySearch, RequiresAQueryButPassesAnExplicitNone) {
  this->store->answer = [](const auto&) { return scored_chunks(); };
  EXPECT_THROW(vexl_testing::run(this->retriever.retrieve()), RetrievalTypeError);
  EXPECT_TRUE(this->store->searches.empty());
  EXPECT_EQ(vexl_testing::run(this->retriever.retrieve(std::nullopt)).size(), 4U);
}

// Sums 4 chunks from the single call and 2 results from the batch, giving 6.
TYPED_TEST(QuerySearch, IsAwaitableFromACoroutineWithoutOptions) {
  this->store->answer = [](const auto&) { return scored_chunks(); };
  auto caller = [&]() -> vexl_core::awaitable<std::size_t> {
    auto single = co_await this->retriever.retrieve("q");
    std::vector<std::string> queries{"a", "b"};
    auto batch = co_await this->retriever.retrieve(queries);
    co_return single.size() + batch.size();
  };
  EXPECT_EQ(vexl_testing::run(caller()), 6U);
}

TYPED_TEST(QuerySearch, PassesTheCallShapeToTheStore) {
  struct Case {
    std::string name;
    RetrieveOptions options;
    std::optional<QueryOptions> sent_options;
    std::vector<std::string> kept;
  };
  vexl_datastore::FilterClause clause{.key = "lang", .value = "en"};
  // top_k 0 is still sent as limit 0. A threshold never reaches the store: it is applied
  // afterwards, dropping unscored and lower-scored chunks but keeping a score equal to it.
  const std::vector<Case> cases = {
      {"nothing given", {}, std::nullopt, {"none", "zero", "half", "low"}},
      {"top_k 0 is a limit", {.top_k = 0}, QueryOptions{.limit = 0}, {"none", "zero", "half", "low"}},
      {"top_k 5", {.top_k = 5}, QueryOptions{.limit = 5}, {"none", "zero", "half", "low"}},
      {"threshold 0.0 drops unscored", {.threshold = 0.0}, std::nullopt, {"zero", "half"}},
      {"threshold equal passes", {.threshold = 0.5}, std::nullopt, {"half"}},
      {"filter and store keyword", {.query_filter = clause, .extra = {{"ef_search", 64}}}, std::nullopt,
       {"none", "zero", "half", "low"}},
  };
  this->store->answer = [](const auto&) { return scored_chunks(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that index 0 is always this case's search.
    this->store->searches.clear();
    auto result = vexl_testing::run(this->retriever.retrieve("q", c.options));
    EXPECT_EQ(ids(result), c.kept);
    ASSERT_EQ(this->store->searches.size(), 1U);
    const auto& search = this->store->searches[0];
    EXPECT_EQ(search.capability, TypeParam::capability);
    EXPECT_EQ(search.operation, "retrieve");
    EXPECT_EQ(search.query, "q");
    EXPECT_EQ(search.filters, c.options.query_filter);
    EXPECT_EQ(search.options, c.sent_options);
    EXPECT_EQ(search.kwargs, c.options.extra);
  }
}

// Unlike SQL retrieval, no blank check applies here; the store receives null and "" unchanged.
TYPED_TEST(QuerySearch, PassesAnExplicitNoneOrEmptyQueryAsItIs) {
  vexl_testing::run(this->retriever.retrieve(std::nullopt));
  vexl_testing::run(this->retriever.retrieve(""));
  ASSERT_EQ(this->store->searches.size(), 2U);
  EXPECT_FALSE(this->store->searches[0].query.has_value());
  EXPECT_EQ(this->store->searches[1].query, "");
}

TYPED_TEST(QuerySearch, RefusesAKeywordItSetsItselfWithoutSearching) {
  // Every name the retriever passes itself is refused if it also appears in the extra keywords.
  for (const auto* name : {"query", "filters", "options", "query_filter", "top_k", "threshold"}) {
    SCOPED_TRACE(name);
    try {
      vexl_testing::run(this->retriever.retrieve("q", {.extra = {{name, nullptr}}}));
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalTypeError& e) {
      EXPECT_EQ(e.message(), std::string("The keyword '") + name +
                                 "' is given twice: the retriever sets it itself. Remove it from the extra keywords "
                                 "and retry.");
    }
  }
  // Extra keywords that form an array rather than an object are refused too, and the next check
  // shows no search was made.
  EXPECT_THROW(vexl_testing::run(this->retriever.retrieve("q", {.extra = Kwargs::array({1})})), RetrievalTypeError);
  EXPECT_TRUE(this->store->searches.empty());
}

// Without a scripted answer, the recording store returns a chunk whose id is the query, which
// makes the order visible.
TYPED_TEST(QuerySearch, AnswersABatchOfTwoInInputOrder) {
  auto results = vexl_testing::run(
      this->retriever.retrieve(std::vector<std::string>{"a", "b"}, {.top_k = 3, .extra = {{"k", 1}}}));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(ids(results[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(results[1]), (std::vector<std::string>{"b"}));
  ASSERT_EQ(this->store->searches.size(), 2U);
  for (const auto& search : this->store->searches) {
    EXPECT_EQ(search.options, (QueryOptions{.limit = 3}));
    EXPECT_EQ(search.kwargs, (Kwargs{{"k", 1}}));
  }
  // An empty list gives an empty result.
  EXPECT_TRUE(vexl_testing::run(this->retriever.retrieve(std::vector<std::string>{})).empty());
}

// The store's own error reaches the caller unwrapped, even with a threshold set.
TYPED_TEST(QuerySearch, LetsAStoreErrorThroughUnchanged) {
  this->store->failure = std::make_exception_ptr(vexl_datastore::DataStoreValueError("store says no"));
  try {
    vexl_testing::run(this->retriever.retrieve("q", {.threshold = 0.1}));
    FAIL();
  } catch (const vexl_datastore::DataStoreValueError& e) {
    EXPECT_EQ(e.message(), "store says no");
  }
}

TEST(VectorRetriever, RanksChunksOfTheInMemoryStore) {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  vexl_testing::run(store->add_chunks({Chunk{.id = "bread", .content = "Sourdough starter needs flour and water."},
                                       Chunk{.id = "bike", .content = "Check the tyre pressure before a ride."}}));
  VectorRetriever retriever(store);
  auto result = vexl_testing::run(retriever.retrieve("feeding a sourdough starter", {.top_k = 1}));
  ASSERT_EQ(ids(result), (std::vector<std::string>{"bread"}));
  ASSERT_TRUE(result[0].score.has_value());
  // A threshold of 0.99 removes even the best match.
  auto none = vexl_testing::run(retriever.retrieve("feeding a sourdough starter", {.threshold = 0.99}));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vexl_retrieval::retriever
