/*
 * Tests PIIAwareRetriever against a RecordingDataStore, which records each search it is sent and
 * answers through a replaceable `answer` function, so a test can tell the entity-filtered search
 * from the plain one and check what each was given. The fixture pairs that store with a retriever
 * and runs each retrieval to its end. The cases cover the order of the constructor's checks and
 * the public fusion. They cover the semantic-only road taken with no entity map or an empty one,
 * and the hybrid road that runs both searches at once and fuses them. They also cover candidate
 * counts and the cut, refused keywords, failing searches and restores, cancellation, what log
 * records leave out, and one run against an in-memory store.
 */
#include "vexl_retrieval/retriever/pii_aware_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever.hpp"
#include "vexl_retrieval/retriever/pii_resolver.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_core::LogCapture;
using vexl_core::LogLevel;
using vexl_datastore::CapabilityType;
using vexl_datastore::Filter;
using vexl_datastore::FilterClause;
using vexl_datastore::RecordedSearch;
using vexl_datastore::RecordingDataStore;
using vexl_testing::run;
using Chunks = std::vector<Chunk>;
using pii_resolver::EntityMap;
using pii_resolver::MetadataPIIResolver;

using vexl_testing::ids;

// The content repeats the id, so a restore shows in the content; the score may be absent to test
// thresholds on unscored chunks.
Chunk scored_chunk(std::string id, std::optional<double> score) { return Chunk{.id = id, .content = id, .score = score}; }

// Was the search given the entity filter (alone or joined to the caller's)?
bool entity_filtered(const RecordedSearch& search) {
  if (!search.filters) return false;
  // In these tests only the entity filter uses the ANY operator (the callers' filters use GTE and
  // EQ), so an ANY clause alone marks the filtered search.
  const auto is_entity = [](const Filter& f) {
    const auto* clause = std::get_if<FilterClause>(&f);
    return clause && clause->op == vexl_datastore::FilterOperator::ANY;
  };
  if (is_entity(*search.filters)) return true;
  const auto* group = std::get_if<vexl_datastore::QueryFilter>(&*search.filters);
  // A group counts only with exactly two filters whose second is ANY: when the two are joined, the
  // caller's filter comes first and the entity clause second.
  return group && group->filters.size() == 2 && is_entity(group->filters[1]);
}

// The store has vector capability alone, which the constructor requires. The default resolver is
// the one the end-to-end test shows restoring tokens from each chunk's own `pii_map` metadata.
struct PIIFixture {
  explicit PIIFixture(PIIAwareRetrieverOptions options = {},
                   std::shared_ptr<pii_resolver::BasePIIResolver> resolver = std::make_shared<MetadataPIIResolver>())
      : store(std::make_shared<RecordingDataStore>(std::vector{CapabilityType::VECTOR})),
        retriever(store, std::move(resolver), std::move(options)) {}

  // The filtered search answers `filtered`, the plain one `semantic`.
  void answer(Chunks filtered, Chunks semantic) {
    // Both lists are copied into the function, so it still answers after this call's arguments are
    // gone; each recorded search is routed by entity_filtered.
    store->answer = [filtered, semantic](const RecordedSearch& search) {
      return entity_filtered(search) ? filtered : semantic;
    };
  }

  // Converting to RetrieveOptions is the step that refuses a keyword given both by name and in
  // `extra`; `run` drives the awaitable to its end and returns its chunks.
  Chunks retrieve(std::optional<std::string> query, PIIRetrieveOptions options) {
    return run(retriever.retrieve(std::move(query), RetrieveOptions(options)));
  }

  // Tests read its `searches`, `max_in_flight` and `finished`, and replace `answer` and `delay`
  // between calls.
  std::shared_ptr<RecordingDataStore> store;
  PIIAwareRetriever retriever;
};

// One entity and its token; any non-empty map sends a retrieval down the hybrid road.
const EntityMap kAnn{{"Ann Lee", "<PERSON_1>"}};

// ---- construction

TEST(PIIAwareRetrieverConstruction, DefaultsAreTheRetrieversOwn) {
  LogCapture capture;
  PIIFixture f;
  // The defaults already sum to 1.0, so building with them logs nothing.
  EXPECT_EQ(f.retriever.weights(), (std::vector<double>{0.2, 0.8}));
  EXPECT_EQ(f.retriever.rank_constant(), 60);
  EXPECT_EQ(f.retriever.min_candidate(), 1);
  EXPECT_EQ(f.retriever.metadata_entities_field(), "metadata.entities");
  EXPECT_TRUE(capture.records().empty());

  std::vector<double> mine = {0.3, 0.7};
  PIIFixture given({.weights = mine, .metadata_entities_field = ""});
  // Changing the caller's vector after construction leaves the retriever's weights as they were.
  // An empty entities field name is accepted as given.
  mine[0] = 9;
  EXPECT_EQ(given.retriever.weights(), (std::vector<double>{0.3, 0.7}));
  EXPECT_EQ(given.retriever.metadata_entities_field(), "");
}

TEST(PIIAwareRetrieverConstruction, ChecksInOrderAndTheWarningComesFirst) {
  // Each case names the check expected to fail first; other faults in the same case show which
  // checks run later. For example, "no store" also lacks a resolver and has rank_constant 0, yet
  // gets the store's type error.
  struct Case {
    std::string name;
    std::vector<CapabilityType> capabilities;
    bool store = true;
    bool resolver = true;
    PIIAwareRetrieverOptions options;
    std::string message;
    bool type_error = false;
    bool warned = false;
  };
  const std::string capability =
      "`data_store` must have vector capability registered. Registered capabilities: [<CapabilityType.FULLTEXT: "
      "'fulltext'>]. Use a data store that supports the required capability and retry.";
  const std::string resolver = "The PII resolver is invalid. Pass a valid PII resolver and retry.";
  const std::string two = "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 "
                          "weights and retry.";
  const std::string rank =
      "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.";
  const std::string min =
      "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.";
  const std::vector<CapabilityType> vector = {CapabilityType::VECTOR};
  const std::vector<CapabilityType> fulltext = {CapabilityType::FULLTEXT};
  // An explicitly empty weights vector is refused rather than replaced by the defaults. In the
  // rank-constant and min-candidate cases, the weights {1, 1} and {2, 2} pass by rescaling, so the
  // warning is logged even though construction fails afterwards.
  const std::vector<Case> cases = {
      {"no store", vector, false, false, {.rank_constant = 0},
       "The data store is invalid. Pass a valid data store and retry.", true},
      {"no vector capability, before the resolver", fulltext, true, false, {}, capability},
      {"no resolver", vector, true, false, {}, resolver},
      {"empty weights are not the default", vector, true, true, {.weights = std::vector<double>{}}, two},
      {"count before signs", vector, true, true, {.weights = std::vector<double>{-1, 1, 1}}, two},
      {"a rank constant failure after the warning", vector, true, true,
       {.weights = std::vector<double>{1, 1}, .rank_constant = 0}, rank, false, true},
      {"rank constant before min candidate", vector, true, true, {.rank_constant = -1, .min_candidate = 0}, rank},
      {"min candidate", vector, true, true, {.weights = std::vector<double>{2, 2}, .min_candidate = 0}, min, false,
       true},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    // A null store or resolver stands for an invalid one.
    auto store = c.store ? std::make_shared<RecordingDataStore>(c.capabilities) : nullptr;
    auto pii = c.resolver ? std::make_shared<MetadataPIIResolver>() : nullptr;
    try {
      PIIAwareRetriever retriever(store, pii, c.options);
      ADD_FAILURE() << c.name << ": constructed";
    } catch (const RetrievalTypeError& error) {
      EXPECT_TRUE(c.type_error) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    } catch (const RetrievalValueError& error) {
      EXPECT_FALSE(c.type_error) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
    // Only cases whose weights pass the checks but do not sum to 1.0 log the rescaling warning.
    const auto warnings = capture.records(LogLevel::warning);
    ASSERT_EQ(warnings.size(), c.warned ? 1U : 0U) << c.name;
    if (c.warned) {
      EXPECT_EQ(warnings[0].logger, "PIIAwareRetriever");
      EXPECT_THAT(warnings[0].message, testing::StartsWith("Weights sum to "));
    }
  }
}

// {1, 1} sums to 2, so each weight is halved; the sum is printed with six decimals.
TEST(PIIAwareRetrieverConstruction, RescaledWeightsAreLoggedWithTheirSum) {
  LogCapture capture;
  PIIFixture f({.weights = std::vector<double>{1, 1}});
  EXPECT_EQ(f.retriever.weights(), (std::vector<double>{0.5, 0.5}));
  const auto warnings = capture.records(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].message, "Weights sum to 2.000000 (not 1.0); normalizing to sum to 1.0.");
}

// Fusion uses the default weights 0.2 (filtered) and 0.8 (semantic) and rank constant 60. B is in
// both lists and leads. C's share for second place in the semantic list, about 0.8/62, outweighs
// A's for first place in the filtered list, about 0.2/61, so C comes before A.
TEST(PIIAwareRetrieverFusion, PublicFusionUsesTheRetrieversWeights) {
  PIIFixture f;
  EXPECT_TRUE(f.retriever.weighted_reciprocal_rank({}).empty());
  const Chunks fused = f.retriever.weighted_reciprocal_rank(
      {{scored_chunk("A", 0.1), scored_chunk("B", 0.3)}, {scored_chunk("B", 0.9), scored_chunk("C", 0.8)}});
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(fused[0].score, 0.3);  // the filtered list's B, its score untouched
  // Fusion takes exactly two lists, filtered and semantic; one list or three are refused.
  EXPECT_THROW(f.retriever.weighted_reciprocal_rank({{scored_chunk("A", 1)}}), RetrievalValueError);
  EXPECT_THROW(f.retriever.weighted_reciprocal_rank({{}, {}, {}}), RetrievalValueError);
}

// ---- the two roads

TEST(PIIAwareRetrieval, WithoutEntitiesOneSearchWithTheCallersFilterAndLimit) {
  // An absent map and an empty one both mean no entities, so only one search is made.
  for (const std::optional<EntityMap>& map : {std::optional<EntityMap>(), std::optional<EntityMap>(EntityMap{})}) {
    LogCapture capture;
    PIIFixture f;
    const FilterClause year{"year", vexl_datastore::FilterOperator::GTE, 2020};
    // On this road, top_k 0 goes to the store as limit 0.
    const Chunks result = f.retrieve("where is it", {.query_filter = year, .top_k = 0, .pii_map = map});
    ASSERT_EQ(f.store->searches.size(), 1U);
    EXPECT_EQ(f.store->searches[0].query, "where is it");
    EXPECT_EQ(f.store->searches[0].filters, Filter(year));
    EXPECT_EQ(f.store->searches[0].options, (vexl_datastore::QueryOptions{.limit = 0}));
    // The recording store's default answer here is one chunk named after the query.
    EXPECT_EQ(ids(result), (std::vector<std::string>{"where is it"}));  // not cut to 0 on this road
    const auto infos = capture.records(LogLevel::info);
    ASSERT_EQ(infos.size(), 2U);
    EXPECT_EQ(infos[0].message, "Starting PII-aware retrieval");
    // has_pii_map is false for an empty map as well as an absent one, and no query or entity text
    // goes into the records.
    EXPECT_EQ(infos[0].fields, (json{{"top_k", 0}, {"is_masked", false}, {"has_pii_map", false}}));
    EXPECT_EQ(infos[1].message, "Completed PII-aware retrieval (semantic-only)");
    EXPECT_EQ(infos[1].fields, (json{{"retrieved_count", 1}, {"pii_entities_detected", 0}, {"is_masked", false}}));
  }
}

TEST(PIIAwareRetrieval, NoQueryReachesTheResolverAsEmptyText) {
  PIIFixture f;
  // With no top_k the search carries no options at all, and no filter because none was given.
  f.retrieve(std::nullopt, {});
  ASSERT_EQ(f.store->searches.size(), 1U);
  EXPECT_EQ(f.store->searches[0].query, "");
  EXPECT_FALSE(f.store->searches[0].options.has_value());
  EXPECT_FALSE(f.store->searches[0].filters.has_value());
}

TEST(PIIAwareRetrieval, EntitiesRunTheFilteredAndThePlainSearchTogether) {
  LogCapture capture;
  PIIFixture f;
  // Each search waits 20 ms, so a peak of 2 in flight shows the two searches overlap rather than
  // run one after the other.
  f.store->delay = [](const RecordedSearch&) { return 20ms; };
  const EntityMap map{{"Ann Lee", "<PERSON_1>"}, {"Acme", "<ORG_1>"}};
  // top_k 4 gives each search 2 candidates. The `extra` keyword passes through, while the map and
  // mask flag do not.
  f.retrieve("Does Ann Lee work at Acme?", {.top_k = 4, .pii_map = map, .extra = {{"ef_search", 64}}});
  ASSERT_EQ(f.store->searches.size(), 2U);
  EXPECT_EQ(f.store->max_in_flight, 2U);
  const auto entity_filter =
      Filter(FilterClause{"metadata.entities", vexl_datastore::FilterOperator::ANY, {"Ann Lee", "Acme"}});
  for (const auto& search : f.store->searches) {
    // Each entity in the map is replaced by its token in the query both searches get.
    EXPECT_EQ(search.query, "Does <PERSON_1> work at <ORG_1>?");
    EXPECT_EQ(search.options, (vexl_datastore::QueryOptions{.limit = 2}));
    EXPECT_EQ(search.kwargs, (json{{"ef_search", 64}}));  // pii_map and is_masked are not passed on
  }
  // The filtered search is recorded first. Its filter lists the entities in clear text, in the
  // order the map gives them.
  EXPECT_EQ(f.store->searches[0].filters, entity_filter);
  EXPECT_FALSE(f.store->searches[1].filters.has_value());
  const auto infos = capture.records(LogLevel::info);
  ASSERT_EQ(infos.size(), 2U);
  EXPECT_EQ(infos[0].fields, (json{{"top_k", 4}, {"is_masked", false}, {"has_pii_map", true}}));
  EXPECT_EQ(infos[1].message, "Completed PII-aware retrieval (hybrid)");
  // Under the default answer, both searches return a chunk named after the same masked query, so
  // fusion merges them into one.
  EXPECT_EQ(infos[1].fields, (json{{"retrieved_count", 1}, {"pii_entities_detected", 2}, {"is_masked", false}}));
}

TEST(PIIAwareRetrieval, CallersFilterIsJoinedToTheEntityFilter) {
  PIIFixture f;
  const FilterClause year{"year", vexl_datastore::FilterOperator::EQ, 2024};
  // The caller's filter is joined first and the entity clause second; the plain search keeps the
  // caller's filter alone.
  f.retrieve("Ann Lee", {.query_filter = year, .pii_map = kAnn});
  ASSERT_EQ(f.store->searches.size(), 2U);
  EXPECT_EQ(f.store->searches[0].filters,
            Filter(vexl_datastore::and_(year, FilterClause{"metadata.entities", vexl_datastore::FilterOperator::ANY,
                                                           {"Ann Lee"}})));
  EXPECT_EQ(f.store->searches[1].filters, Filter(year));
}

TEST(PIIAwareRetrieval, MaskedQueryGoesAsItIsAndStillTakesTheHybridRoad) {
  PIIFixture f;
  const EntityMap map{{"Ann Lee", "<PERSON_1>"}, {"Bo", "<PERSON_2>"}};
  // With is_masked set the query goes out unchanged, so "Ann Lee" stays in clear text; the
  // non-empty map still picks the hybrid road.
  f.retrieve("<PERSON_1> and Ann Lee", {.pii_map = map, .is_masked = true});
  ASSERT_EQ(f.store->searches.size(), 2U);
  EXPECT_EQ(f.store->searches[0].query, "<PERSON_1> and Ann Lee");
}

// The limits fit max(min_candidate, ceil(k / 2)), where k is top_k, or 10 when top_k is missing or
// zero. So 7 gives 4, 3 gives 2, 10 with min_candidate 8 gives 8, and -3 gives max(2, -1) = 2.
TEST(PIIAwareRetrieval, CandidateCountsAndTheCut) {
  struct Case {
    std::optional<int> top_k;
    int min_candidate;
    int per_search_k;
    std::size_t returned;
  };
  // Each search returns `limit` chunks of its own, so 2 * per_search_k are on offer.
  const std::vector<Case> cases = {
      {std::nullopt, 1, 5, 10}, {0, 1, 5, 0}, {1, 1, 1, 1},  {3, 1, 2, 3},   {7, 1, 4, 7},
      {10, 1, 5, 10},           {10, 8, 8, 10}, {20, 8, 10, 20}, {-3, 2, 2, 0},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    PIIFixture f({.min_candidate = c.min_candidate});
    // Ids are prefixed by side, so fusion never merges a filtered chunk with a plain one and every
    // candidate is counted.
    f.store->answer = [](const RecordedSearch& search) {
      Chunks out;
      const std::string side = entity_filtered(search) ? "f" : "s";
      for (int i = 0; i < search.options->limit.value_or(0); ++i) out.push_back(scored_chunk(side + std::to_string(i), 1));
      return out;
    };
    const Chunks result = f.retrieve("Ann Lee", {.top_k = c.top_k, .pii_map = kAnn});
    const std::string name = c.top_k ? std::to_string(*c.top_k) : "none";
    for (const auto& search : f.store->searches) {
      EXPECT_EQ(search.options, (vexl_datastore::QueryOptions{.limit = c.per_search_k})) << name;
    }
    // On this road the fused list is cut to top_k, so 0 or a negative top_k leaves nothing, unlike
    // the semantic-only road. With no top_k, all 10 candidates come back.
    EXPECT_EQ(result.size(), c.returned) << name;
    // The completion record counts the chunks after the cut.
    EXPECT_EQ(capture.records(LogLevel::info).back().fields["retrieved_count"], c.returned) << name;
  }
}

TEST(PIIAwareRetrieval, FusionKeepsTheFilteredSearchsChunk) {
  PIIFixture f;
  f.answer({scored_chunk("A", 0.1), scored_chunk("B", 0.3)}, {scored_chunk("B", 0.9), scored_chunk("C", 0.8)});
  const Chunks result = f.retrieve("Ann Lee", {.pii_map = kAnn});
  EXPECT_EQ(ids(result), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(result[0].score, 0.3);

  // With even weights, A and B each lead their own list and tie; A, from the filtered list, stays
  // ahead.
  PIIFixture even({.weights = std::vector<double>{0.5, 0.5}});
  even.answer({scored_chunk("A", 0.1)}, {scored_chunk("B", 0.2)});
  EXPECT_EQ(ids(even.retrieve("Ann Lee", {.pii_map = kAnn})), (std::vector<std::string>{"A", "B"}));
}

// Fused with default weights, the order is B, C, A, D, and the filtered copies of B (0.9) and C
// (0.5) are kept. The cut to 3 drops D, even though its 0.99 would pass. The 0.8 threshold then
// drops C, leaving B and A.
TEST(PIIAwareRetrieval, CutComesBeforeTheThreshold) {
  PIIFixture f;
  f.answer({scored_chunk("B", 0.9), scored_chunk("C", 0.5)},
           {scored_chunk("B", 0.1), scored_chunk("C", 0.1), scored_chunk("A", 0.95), scored_chunk("D", 0.99)});
  EXPECT_EQ(ids(f.retrieve("Ann Lee", {.top_k = 3, .threshold = 0.8, .pii_map = kAnn})),
            (std::vector<std::string>{"B", "A"}));
  // A chunk without a score never passes a threshold, on either road.
  f.answer({scored_chunk("N", std::nullopt)}, {scored_chunk("M", 0.9)});
  EXPECT_EQ(ids(f.retrieve("Ann Lee", {.threshold = 0.0, .pii_map = kAnn})), (std::vector<std::string>{"M"}));
  // With no map this retrieval takes the semantic-only road.
  f.store->answer = [](const RecordedSearch&) { return Chunks{scored_chunk("N", std::nullopt), scored_chunk("M", 0.9)}; };
  EXPECT_EQ(ids(f.retrieve("nobody", {.threshold = 0.0})), (std::vector<std::string>{"M"}));
}

TEST(PIIAwareRetrieval, EmptyResultsNeedNoRestore) {
  LogCapture capture;
  PIIFixture f;
  f.answer({}, {});
  // With nothing to restore, no warning is logged, and the record counts zero.
  EXPECT_TRUE(f.retrieve("Ann Lee", {.top_k = 10, .pii_map = kAnn}).empty());
  EXPECT_TRUE(capture.records(LogLevel::warning).empty());
  EXPECT_EQ(capture.records(LogLevel::info).back().fields["retrieved_count"], 0);
}

// ---- keywords

TEST(PIIAwareRetrieval, KeywordsTheRetrievalSetsItselfAreRefused) {
  struct Case {
    std::string keyword;
    bool with_entities;
    bool refused;
  };
  // filters, options, anonymized_query and pii_entities are always refused. merged_filter and
  // per_search_k are refused only on the hybrid road; on the semantic-only road they pass to the
  // store as keywords.
  const std::vector<Case> cases = {
      {"filters", false, true},        {"options", true, true},        {"anonymized_query", false, true},
      {"pii_entities", true, true},    {"merged_filter", true, true},  {"per_search_k", true, true},
      {"merged_filter", false, false}, {"per_search_k", false, false},
  };
  for (const auto& c : cases) {
    PIIFixture f;
    PIIRetrieveOptions options{.extra = {{c.keyword, 1}}};
    // Adding the map is what sends a case down the hybrid road.
    if (c.with_entities) options.pii_map.emplace(kAnn);
    if (c.refused) {
      EXPECT_THROW(f.retrieve("Ann Lee", options), RetrievalTypeError) << c.keyword;
      // A refused keyword stops the retrieval before any search is made.
      EXPECT_TRUE(f.store->searches.empty()) << c.keyword;
    } else {
      f.retrieve("Ann Lee", options);
      ASSERT_EQ(f.store->searches.size(), 1U);
      EXPECT_EQ(f.store->searches[0].kwargs, (json{{c.keyword, 1}})) << c.keyword;
    }
  }
  // A keyword given both by name and in `extra`.
  for (const char* keyword : {"pii_map", "is_masked", "top_k", "query_filter", "threshold", "query"}) {
    const PIIRetrieveOptions twice{.extra = {{keyword, nullptr}}};
    // Converting the options refuses a keyword that is both a named field and an `extra` key,
    // before any retrieval.
    EXPECT_THROW((void)RetrieveOptions(twice), RetrievalTypeError) << keyword;
  }
}

TEST(PIIAwareRetrieval, PlainRetrieveOptionsCarryTheEntityMapInExtra) {
  PIIFixture f;
  // With plain RetrieveOptions, the entity map and mask flag are read from `extra`.
  RetrieveOptions options{.extra = {{"pii_map", {{"Ann Lee", "<PERSON_1>"}}}, {"is_masked", false}}};
  run(f.retriever.retrieve("Ann Lee", options));
  ASSERT_EQ(f.store->searches.size(), 2U);
  EXPECT_EQ(f.store->searches[0].query, "<PERSON_1>");
  // An array as the map, a non-string token, a non-boolean is_masked and a top_k inside `extra`
  // are each refused as a type error.
  for (const json& bad : {json{{"pii_map", json::array()}}, json{{"pii_map", {{"Ann", 1}}}}, json{{"is_masked", 1}},
                          json{{"top_k", 1}}}) {
    RetrieveOptions wrong{.extra = bad};
    EXPECT_THROW(run(f.retriever.retrieve("Ann Lee", wrong)), RetrievalTypeError) << bad.dump();
  }
}

TEST(PIIAwareRetrieval, ABatchSharesOneMapAndEveryKeyword) {
  PIIFixture f;
  auto batch = run(f.retriever.retrieve(std::vector<std::string>{"Ann Lee", "not her"},
                                        RetrieveOptions(PIIRetrieveOptions{.pii_map = kAnn, .extra = {{"ef", 8}}})));
  ASSERT_EQ(batch.size(), 2U);
  ASSERT_EQ(f.store->searches.size(), 4U);  // both queries take the hybrid road: the entity is listed
  std::multiset<std::string> queries;
  for (const auto& search : f.store->searches) {
    queries.insert(*search.query);
    EXPECT_EQ(search.kwargs, (json{{"ef", 8}}));
  }
  // "not her" holds no entity, so its text reaches the store unchanged.
  EXPECT_EQ(queries, (std::multiset<std::string>{"<PERSON_1>", "<PERSON_1>", "not her", "not her"}));
  // An empty batch gives an empty result.
  EXPECT_TRUE(run(f.retriever.retrieve(std::vector<std::string>{})).empty());
}

// ---- failures

TEST(PIIAwareRetrieval, AFailingSearchFailsTheRetrievalAfterTheOtherEnds) {
  LogCapture capture;
  PIIFixture f;
  // The filtered search fails at once, while the plain one takes 30 ms.
  f.store->delay = [](const RecordedSearch& search) { return entity_filtered(search) ? 0ms : 30ms; };
  f.store->answer = [](const RecordedSearch& search) -> Chunks {
    if (entity_filtered(search)) throw vexl_core::RuntimeError("index offline");
    return {scored_chunk("A", 1)};
  };
  auto store = f.store;
  const auto watch = [&]() -> vexl_core::awaitable<std::size_t> {
    try {
      RetrieveOptions options = PIIRetrieveOptions{.pii_map = kAnn};
      std::optional<std::string> query = "Ann Lee";
      auto pending = f.retriever.retrieve(std::move(query), std::move(options));
      co_await std::move(pending);
    } catch (const vexl_core::RuntimeError& error) {
      EXPECT_STREQ(error.what(), "index offline");
      // `finished` is 2 when the error arrives, so the failure is held until the plain search has
      // ended.
      co_return store->finished;
    }
    ADD_FAILURE() << "no error";
    co_return 0;
  };
  EXPECT_EQ(run(watch()), 2U);
  EXPECT_EQ(capture.records(LogLevel::info).size(), 1U);  // the start record, no completion
}

// Restores chunk "bad" with an error, waits `delay` for chunk "slow".
class ScriptedResolver : public MetadataPIIResolver {
 public:
  // How long the "slow" chunk waits before it is restored.
  std::chrono::milliseconds delay{0};
  // Counts every call, including ones that fail or are still waiting.
  int started = 0;

  vexl_core::awaitable<Chunk> deanonymize_chunk(Chunk chunk) override {
    ++started;
    if (chunk.id == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (chunk.id == "bad") throw RetrievalTypeError("The token map is broken.");
    // The restored chunk is built from the id and content alone, so the score and metadata are not
    // carried over.
    Chunk restored{.id = chunk.id, .content = "restored " + chunk.content};
    co_return restored;
  }
};

TEST(PIIAwareRetrieval, AFailingRestoreKeepsItsChunkInPlace) {
  LogCapture capture;
  auto resolver = std::make_shared<ScriptedResolver>();
  PIIFixture f({}, resolver);
  f.answer({scored_chunk("a", 0.9), scored_chunk("bad", 0.8), scored_chunk("c", 0.7)}, {});
  const Chunks result = f.retrieve("Ann Lee", {.pii_map = kAnn});
  // The chunk whose restore failed keeps its place and comes back exactly as the search gave it,
  // score included; the others are still restored.
  ASSERT_EQ(ids(result), (std::vector<std::string>{"a", "bad", "c"}));
  EXPECT_EQ(result[0].content, "restored a");
  EXPECT_EQ(result[1], scored_chunk("bad", 0.8));
  EXPECT_EQ(result[2].content, "restored c");
  const auto warnings = capture.records(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].logger, "PIIAwareRetriever");
  EXPECT_EQ(warnings[0].message, "Malformed pii_map detected during de-anonymization; returning chunk unchanged.");
  // The warning names the chunk and the error, not the map.
  EXPECT_EQ(warnings[0].fields,
            (json{{"chunk_id", "bad"}, {"error_type", "RetrievalTypeError"}, {"error", "The token map is broken."}}));
}

TEST(PIIAwareRetrieval, CancellationPassesThroughTheRestore) {
  auto resolver = std::make_shared<ScriptedResolver>();
  // The "slow" restore would wait 10 s unless it is cancelled.
  resolver->delay = 10s;
  PIIFixture f({}, resolver);
  f.answer({scored_chunk("slow", 0.9), scored_chunk("a", 0.5)}, {});
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  RetrieveOptions options = PIIRetrieveOptions{.pii_map = kAnn};
  asio::co_spawn(context, f.retriever.retrieve("Ann Lee", options),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { outcome = e; }));
  asio::steady_timer later(context, 20ms);
  // Terminal cancellation is emitted 20 ms in, while the "slow" restore is waiting.
  later.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  context.run();
  EXPECT_TRUE(vexl_core::is_cancellation(outcome));
  // Ending well within 5 s shows the wait was cut short rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Both restores had begun, so restores start together rather than one after another.
  EXPECT_EQ(resolver->started, 2);
}

// ---- records

TEST(PIIAwareRetrieval, InfoRecordsHoldNoEntityTokenOrQuery) {
  LogCapture capture;
  PIIFixture f;
  // The chunk's own metadata maps its token back to the name, which is how its content gets
  // restored.
  f.answer({Chunk{.id = "c1", .content = "<PERSON_1> signed.", .metadata = {{"pii_map", {{"<PERSON_1>", "Ann Lee"}}}}}},
           {});
  const Chunks result = f.retrieve("Did Ann Lee sign?", {.pii_map = kAnn});
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].content, "Ann Lee signed.");
  // No record may contain the entity, the token's label or a word of the query.
  for (const auto& record : capture.records()) {
    const std::string text = record.message + record.fields.dump();
    for (const char* secret : {"Ann", "PERSON", "sign"}) EXPECT_THAT(text, testing::Not(testing::HasSubstr(secret)));
  }
}

// ---- end to end

TEST(PIIAwareRetrievalEndToEnd, FindsThePersonsChunkAndRestoresTheName) {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  // `entities` holds the clear-text names the entity filter matches; `pii_map` maps each token
  // back to its name for the restore.
  const auto indexed = [](std::string id, std::string content, json entities, json tokens) {
    return Chunk{.id = std::move(id),
                 .content = std::move(content),
                 .metadata = {{"entities", std::move(entities)}, {"pii_map", std::move(tokens)}}};
  };
  std::vector<Chunk> chunks = {
      indexed("c1", "<PERSON_1> works at <ORG_1> as an engineer.", {"Ann Lee", "Acme"},
              {{"<PERSON_1>", "Ann Lee"}, {"<ORG_1>", "Acme"}}),
      indexed("c2", "<PERSON_2> works at <ORG_1> as a designer.", {"Bo Chen", "Acme"},
              {{"<PERSON_2>", "Bo Chen"}, {"<ORG_1>", "Acme"}}),
      indexed("c3", "The cafeteria opens at noon.", json::array(), json::object()),
  };
  run(store->add_chunks(std::move(chunks)));
  PIIAwareRetriever retriever(store, std::make_shared<MetadataPIIResolver>());
  // Only Bo Chen is in the map, and top_k 3 leaves room for all three chunks.
  const PIIRetrieveOptions options{.top_k = 3, .pii_map = EntityMap{{"Bo Chen", "<PERSON_2>"}}};
  const Chunks result = run(retriever.retrieve("What does Bo Chen do at work?", RetrieveOptions(options)));
  const auto bo = std::find_if(result.begin(), result.end(), [](const Chunk& c) { return c.id == "c2"; });
  ASSERT_NE(bo, result.end());
  EXPECT_EQ(bo->content, "Bo Chen works at Acme as a designer.");
  // Every returned chunk, c1 included, has its tokens restored from its own map.
  for (const auto& chunk : result) EXPECT_THAT(chunk.content, testing::Not(testing::HasSubstr("<")));
  EXPECT_FALSE(bo->score.has_value());  // a restored chunk is a new one
}

}  // namespace
}  // namespace vexl_retrieval::retriever
