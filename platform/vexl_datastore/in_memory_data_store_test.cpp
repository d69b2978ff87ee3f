/*
 * Checks InMemoryDataStore's searches against numbers worked out by hand or by brute force: BM25
 * scores on a three-chunk fixture, cosine ranking, filter-only fulltext, limit and order_by, scans
 * over many blocks and filter runs, exact 64-bit ordering, and hybrid fusion. It also covers
 * refused input, options and embeddings, replacement by id, and adds that change nothing when they
 * fail. Each search coroutine is driven to its end by vexl_testing::run. Most stores take a
 * scripted invoker and embeddings supplied directly, so vectors are exact and known.
 */
#include "vexl_datastore/in_memory_data_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "vexl_core/vector_kernels.hpp"
#include "vexl_datastore/constants.hpp"
#include "vexl_datastore/exceptions.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_inference::Vector;

std::vector<std::string> ids(const SearchResult& result) {
  std::vector<std::string> out;
  for (const auto& chunk : result) out.push_back(chunk.id);
  return out;
}

// Metadata defaults to an empty JSON object, so chunks built without it still have an object to
// filter on.
Chunk chunk(std::string id, std::string content, Json metadata = Json::object()) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata)};
}

// Three short documents whose BM25 scores are worked out by hand below
// (k1 1.2, b 0.75, N 3, average length 8/3, idf = ln(1 + (N - df + 0.5) / (df + 0.5))).
class TinyCorpus : public ::testing::Test {
 protected:
  // Two-dimensional embeddings: d0 along x, d1 at (0.6, 0.8) (cosine 0.6 with x), d2 along y.
  void SetUp() override {
    store.add_chunks({chunk("d0", "Apple banana", {{"kind", "fruit"}, {"rank", 2}}),
                      chunk("d1", "apple APPLE cherry", {{"kind", "fruit"}, {"rank", 1}}),
                      chunk("d2", "banana, cherry & date", {{"kind", "mixed"}})},
                     {{1, 0}, {0.6F, 0.8F}, {0, 1}});
  }

  // Forwards to the fulltext view and waits for the result; a null query means filter only.
  SearchResult fulltext(std::optional<std::string> query, std::optional<Filter> filters = std::nullopt,
                        std::optional<QueryOptions> options = std::nullopt) {
    return vexl_testing::run(store.fulltext().retrieve(std::move(query), std::move(filters), std::move(options)));
  }

  SearchResult by_vector(Vector vector, std::optional<Filter> filters = std::nullopt,
                         std::optional<QueryOptions> options = std::nullopt) {
    return vexl_testing::run(
        store.vector().retrieve_by_vector(std::move(vector), std::move(filters), std::move(options)));
  }

  // The scripted invoker keeps the hashing invoker out, since every embedding here is supplied by
  // hand.
  InMemoryDataStore store{{.em_invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>()}};
};

TEST_F(TinyCorpus, RanksFulltextByBm25) {
  // "apple": df 2, idf ln 1.6; d0 tf 1 len 2, d1 tf 2 len 3.
  auto apple = fulltext("apple");
  ASSERT_EQ(ids(apple), (std::vector<std::string>{"d1", "d0"}));
  // d1: 2 × 2.2 / (2 + 1.2 × (0.25 + 0.75 × 3 ÷ 8/3)) = 4.4 / 3.3125, times ln 1.6 ≈ 0.47 gives
  // 0.6243. d0 has length 2: 2.2 / 1.975 × ln 1.6 = 0.5235.
  EXPECT_NEAR(*apple[0].score, 0.6243067075264112, 1e-12);
  EXPECT_NEAR(*apple[1].score, 0.5235483465015789, 1e-12);
  // "cherry date": d2 has both words, d1 only "cherry"; a repeated query word counts once.
  auto both = fulltext("Cherry date cherry");
  ASSERT_EQ(ids(both), (std::vector<std::string>{"d2", "d1"}));
  // cherry has df 2, idf ln 1.6; date has df 1, idf ln(8/3). With tf 1 and length 3 for d2, each
  // word gets 2.2 / 2.3125, so d2 = (0.4700 + 0.9808) × 0.9514 = 1.3803, while d1 has only cherry:
  // 0.4471.
  EXPECT_NEAR(*both[0].score, 1.3802518231206125, 1e-12);
  EXPECT_NEAR(*both[1].score, 0.4471385878229701, 1e-12);
  EXPECT_TRUE(fulltext("kiwi").empty());
  EXPECT_TRUE(fulltext("").empty());
  // Punctuation alone yields no word tokens, so it counts as a query without words and finds
  // nothing.
  EXPECT_TRUE(fulltext(" ?! ").empty());
}

TEST_F(TinyCorpus, FulltextWithAFilterAloneReturnsEveryMatchUnscored) {
  auto all = fulltext(std::nullopt);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"d0", "d1", "d2"}));
  for (const auto& c : all) EXPECT_FALSE(c.score.has_value());
  EXPECT_EQ(ids(fulltext(std::nullopt, in_("kind", {"fruit"}))), (std::vector<std::string>{"d0", "d1"}));
  // Without order_by, the limit cuts the insertion order.
  EXPECT_EQ(ids(fulltext(std::nullopt, std::nullopt, QueryOptions{.limit = 1})), (std::vector<std::string>{"d0"}));
  // Sorted first, then cut: the lowest rank among all matches.
  EXPECT_EQ(ids(fulltext(std::nullopt, std::nullopt, QueryOptions{.limit = 1, .order_by = "rank"})),
            (std::vector<std::string>{"d1"}));
}

TEST_F(TinyCorpus, RanksVectorsByCosineSimilarity) {
  auto result = by_vector({2, 0});
  ASSERT_EQ(ids(result), (std::vector<std::string>{"d0", "d1", "d2"}));
  // Cosine ignores length: query (2, 0) against d0 (1, 0) gives exactly 1, against d1 gives 0.6,
  // against d2 gives 0.
  EXPECT_DOUBLE_EQ(*result[0].score, 1.0);
  EXPECT_NEAR(*result[1].score, 0.6, 1e-6);
  EXPECT_DOUBLE_EQ(*result[2].score, 0.0);
  // Query (0, 1): d1 scores 0.8 and d0 scores 0; d2 is filtered out as "mixed".
  EXPECT_EQ(ids(by_vector({0, 1}, FilterClause{.key = "kind", .value = "fruit"})),
            (std::vector<std::string>{"d1", "d0"}));
  // A zero query vector scores every chunk 0; ties keep insertion order.
  EXPECT_EQ(ids(by_vector({0, 0})), (std::vector<std::string>{"d0", "d1", "d2"}));
}

TEST_F(TinyCorpus, HonoursLimitAndOrderingOfRankedSearches) {
  // A limit of 0 is accepted and returns nothing.
  EXPECT_TRUE(by_vector({1, 0}, std::nullopt, QueryOptions{.limit = 0}).empty());
  EXPECT_EQ(ids(by_vector({1, 0}, std::nullopt, QueryOptions{.limit = 2})), (std::vector<std::string>{"d0", "d1"}));
  // The best two by similarity, then ordered by "rank"; d2 has no rank and would come last.
  EXPECT_EQ(ids(by_vector({1, 0}, std::nullopt, QueryOptions{.limit = 2, .order_by = "rank"})),
            (std::vector<std::string>{"d1", "d0"}));
  // No limit leaves DEFAULT_TOP_K, enough for all three. Descending by rank gives d0 (2) then d1
  // (1), and d2, which has no rank, still comes last.
  EXPECT_EQ(ids(by_vector({1, 0}, std::nullopt, QueryOptions{.order_by = "rank", .order_desc = true})),
            (std::vector<std::string>{"d0", "d1", "d2"}));
  // "id" works as an order_by field, so chunk ids can order results.
  EXPECT_EQ(ids(by_vector({1, 0}, std::nullopt, QueryOptions{.order_by = "id", .order_desc = true})),
            (std::vector<std::string>{"d2", "d1", "d0"}));
}

// A limited search keeps only its best hits while it scans; they must be the
// first of the full ranking, ties (equal vectors) in insertion order.
TEST(InMemoryDataStore, LimitedVectorSearchKeepsTheHeadOfTheFullRanking) {
  InMemoryDataStore store{{.em_invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>()}};
  std::vector<Chunk> chunks;
  std::vector<Vector> embeddings;
  for (int i = 0; i < 60; ++i) {
    chunks.push_back(chunk("c" + std::to_string(i), "text"));
    // (7i mod 5, 3i mod 4) repeats every 20 chunks, e.g. c0 and c20 are both (0, 0, 1), so each
    // vector occurs three times and ties are common.
    embeddings.push_back({static_cast<float>((i * 7) % 5), static_cast<float>((i * 3) % 4), 1});
  }
  store.add_chunks(std::move(chunks), std::move(embeddings));
  auto search = [&store](int limit) {
    return ids(vexl_testing::run(
        store.vector().retrieve_by_vector({1, 2, 0.5F}, std::nullopt, QueryOptions{.limit = limit})));
  };
  const auto all = search(60);
  ASSERT_EQ(all.size(), 60u);
  // 0 and 60 test both ends; 59 drops only the last.
  for (int limit : {0, 1, 7, 10, 59, 60}) {
    EXPECT_EQ(search(limit), std::vector<std::string>(all.begin(), all.begin() + limit)) << limit;
  }
}

// The search scores the runs of chunks a filter admits, a block at a time;
// over several blocks, whatever the runs, every admitted chunk comes back
// once with its cosine, best first, ties (repeated vectors) in insertion order.
TEST(InMemoryDataStore, VectorSearchScoresEveryAdmittedChunkOnceWhateverTheRuns) {
  constexpr int kChunks = 2'600;
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  // Chunk i takes pool vector i mod 97, so chunks 97 apart share a vector and tie.
  std::vector<Vector> pool(97, Vector(40));
  for (auto& v : pool) {
    for (auto& x : v) x = normal(random);
  }
  Vector query(40);
  for (auto& x : query) x = normal(random);
  std::vector<Chunk> chunks;
  std::vector<Vector> embeddings;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(chunk("c" + std::to_string(i), "text",
                           {{"third", i % 3}, {"stretch", (i / 700) % 2}, {"edge", i == 0 || i == kChunks - 1}}));
    embeddings.push_back(pool[static_cast<std::size_t>(i) % pool.size()]);
  }
  InMemoryDataStore store{{.em_invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>()}};
  store.add_chunks(chunks, embeddings);

  auto norm = [](const Vector& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
  };
  // The expected dot product uses the same kernel, with float embeddings and a double query, so
  // results can be compared to within 1e-12.
  const std::vector<double> query_in_double = vexl_core::to_double(query);
  struct Case {
    std::string name;
    std::optional<Filter> filter;
    std::function<bool(int)> admits;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, [](int) { return true; }},
      {"all", in_("third", {0, 1, 2}), [](int) { return true; }},
      {"short runs", in_("third", {1, 2}), [](int i) { return i % 3 != 0; }},
      {"runs across blocks", FilterClause{.key = "stretch", .value = 0}, [](int i) { return (i / 700) % 2 == 0; }},
      {"first and last", FilterClause{.key = "edge", .value = true}, [](int i) { return i == 0 || i == kChunks - 1; }},
      {"nothing", FilterClause{.key = "third", .value = 7}, [](int) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<double, int>> expected;
    for (int i = 0; i < kChunks; ++i) {
      if (!c.admits(i)) continue;
      const auto& v = embeddings[static_cast<std::size_t>(i)];
      const double dot = vexl_core::dot_product(v.data(), query_in_double.data(), v.size());
      expected.emplace_back(dot / (norm(query) * norm(v)), i);
    }
    // stable_sort keeps the lower index first among equal cosines, which is the store's
    // insertion-order tie rule.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto result =
        vexl_testing::run(store.vector().retrieve_by_vector(query, c.filter, QueryOptions{.limit = kChunks}));
    ASSERT_EQ(result.size(), expected.size());
    for (std::size_t k = 0; k < result.size(); ++k) {
      ASSERT_EQ(result[k].id, "c" + std::to_string(expected[k].second)) << "rank " << k;
      EXPECT_NEAR(*result[k].score, expected[k].first, 1e-12) << "rank " << k;
    }
  }
}

TEST(InMemoryDataStore, OrdersBy64BitIntegersExactly) {
  // 2^53 is where doubles stop representing every integer: 2^53 + 1 would round to 2^53, and b
  // would tie with c if compared as doubles.
  const std::int64_t two_53 = 9007199254740992LL;
  InMemoryDataStore store{{.em_invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>()}};
  store.add_chunks({chunk("a", "x", {{"ts", two_53 + 2}}), chunk("b", "x", {{"ts", two_53 + 1}}),
                    chunk("c", "x", {{"ts", static_cast<double>(two_53)}})},
                   {{1, 0}, {1, 0}, {1, 0}});
  const auto sorted = vexl_testing::run(
      store.fulltext().retrieve(std::nullopt, std::nullopt, QueryOptions{.order_by = "ts"}));
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(TinyCorpus, RefusesBadSearchInputBeforeSearching) {
  // A three-dimensional query against two-dimensional embeddings.
  EXPECT_THROW(by_vector({1, 0, 0}), DataStoreValueError);
  EXPECT_THROW(by_vector({std::numeric_limits<float>::quiet_NaN(), 0}), DataStoreValueError);
  EXPECT_THROW(fulltext("apple", std::nullopt, QueryOptions{.limit = -1}), DataStoreValueError);
  // IN with a single string in place of a list is refused.
  EXPECT_THROW(fulltext("apple", FilterClause{.key = "kind", .op = FilterOperator::IN, .value = "fruit"}),
               DataStoreValueError);
  // Vector and hybrid searches need a query; only fulltext accepts a filter alone.
  EXPECT_THROW(vexl_testing::run(store.vector().retrieve(std::nullopt, std::nullopt, std::nullopt)),
               DataStoreValueError);
  EXPECT_THROW(vexl_testing::run(store.hybrid().retrieve(std::nullopt, std::nullopt, std::nullopt)),
               DataStoreValueError);
}

TEST_F(TinyCorpus, ReplacesAChunkWithTheSameIdEverywhere) {
  // d0's content, metadata and embedding are all replaced. In the vector search, d0 now ties d2 at
  // cosine 1 and still comes first, so it keeps its original insertion place.
  store.add_chunks({chunk("d0", "kiwi", {{"kind", "exotic"}})}, {{0, 1}});
  EXPECT_EQ(store.size(), 3U);
  EXPECT_EQ(ids(fulltext("kiwi")), (std::vector<std::string>{"d0"}));
  EXPECT_EQ(ids(fulltext("apple")), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(ids(by_vector({0, 1}, std::nullopt, QueryOptions{.limit = 2})), (std::vector<std::string>{"d0", "d2"}));
  EXPECT_EQ(ids(fulltext(std::nullopt, FilterClause{.key = "kind", .value = "exotic"})),
            (std::vector<std::string>{"d0"}));
}

TEST_F(TinyCorpus, AddsNothingWhenOneEmbeddingIsWrong) {
  // Only the second embedding has the wrong dimension, yet neither n1 nor n2 is added.
  EXPECT_THROW(store.add_chunks({chunk("n1", "one"), chunk("n2", "two")}, {{1, 0}, {1, 0, 0}}), DataStoreValueError);
  // The counts differ: one chunk, no embeddings.
  EXPECT_THROW(store.add_chunks({chunk("n1", "one")}, {}), DataStoreValueError);
  EXPECT_THROW(store.add_chunks({chunk("n1", "one")}, {{INFINITY, 0}}), DataStoreValueError);
  EXPECT_EQ(store.size(), 3U);
}

TEST(InMemoryDataStore, EmbedsWithTheHashingInvokerByDefault) {
  // With no options, the store builds its own hashing invoker, and the vector view uses that same
  // one.
  InMemoryDataStore store;
  ASSERT_NE(store.em_invoker(), nullptr);
  EXPECT_EQ(store.vector().em_invoker(), store.em_invoker());
  std::vector<Chunk> chunks;
  for (int i = 0; i < 15; ++i) chunks.push_back(chunk("filler-" + std::to_string(i), "tyre pressure gauge " + std::to_string(i)));
  chunks.push_back(chunk("bread", "Feed the sourdough starter with flour and water."));
  vexl_testing::run(store.add_chunks(chunks));
  // Sixteen chunks are stored, yet the result has DEFAULT_TOP_K entries because the query gives no
  // options.
  auto result = vexl_testing::run(store.vector().retrieve("sourdough starter", std::nullopt, std::nullopt));
  ASSERT_EQ(result.size(), static_cast<std::size_t>(DEFAULT_TOP_K));
  EXPECT_EQ(result.front().id, "bread");
  EXPECT_GT(*result.front().score, *result.back().score);
  auto hybrid = vexl_testing::run(store.hybrid().retrieve("sourdough", std::nullopt, QueryOptions{.limit = 3}));
  ASSERT_EQ(hybrid.size(), 3U);
  // With default weights 1 and rank constant 60, first place in both rankings gives 1/61 + 1/61.
  EXPECT_EQ(hybrid.front().id, "bread");
  // Ranked first by both searches.
  EXPECT_NEAR(*hybrid.front().score, 2.0 / 61.0, 1e-12);
}

TEST(InMemoryDataStore, AddsNothingWhenTheEmbeddingFails) {
  auto invoker = std::make_shared<vexl_inference::ScriptedEMInvoker>();
  // The scripted invoker raises this error when asked to embed.
  invoker->failure = std::make_exception_ptr(vexl_inference::InvokerRuntimeError("model down"));
  InMemoryDataStore store({.em_invoker = invoker});
  // The embedding fails before anything is stored, and the invoker's own error type reaches the
  // caller.
  EXPECT_THROW(vexl_testing::run(store.add_chunks({chunk("a", "text")})), vexl_inference::InvokerRuntimeError);
  EXPECT_EQ(store.size(), 0U);
}

TEST(InMemoryDataStore, RefusesBadOptions) {
  // A b of 2, a rank constant of 0 and a negative weight are each refused at construction.
  EXPECT_THROW(InMemoryDataStore({.bm25_b = 2}), DataStoreValueError);
  EXPECT_THROW(InMemoryDataStore({.hybrid_rank_constant = 0}), DataStoreValueError);
  EXPECT_THROW(InMemoryDataStore({.hybrid_vector_weight = -1}), DataStoreValueError);
}

}  // namespace
}  // namespace vexl_datastore
