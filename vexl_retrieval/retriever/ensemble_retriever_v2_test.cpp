/*
 * Drives `EnsembleRetriever<Chunk>`, and once `EnsembleRetriever<Json>`, over scripted
 * sub-retrievers. These record each call, can fail for a given query, or wait before answering.
 * `Fixture` builds the sub-retrievers and the ensemble from item lists, `vexl_testing::run` drives
 * a retrieval to its result, and `LogCapture` collects the warnings and error lines to check. The
 * construction tests check the order and wording of refusals. The retrieval tests check each
 * share, the cut, the threshold, keyword forwarding, the failure guard and cancellation.
 */
#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2_impl.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_testing/scripted_retriever.hpp"

namespace vexl_retrieval::retriever {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexl_core::awaitable;
using vexl_core::Chunk;
using vexl_core::LogCapture;
using vexl_core::LogLevel;
using vexl_core::LogRecord;
using Json = nlohmann::ordered_json;
using Lists = std::vector<std::vector<Chunk>>;

// The tests read and set its `items`, `calls` (the query and options of each call), `failures` (an
// error message per query) and `delay`.
template <class T>
using RecordingRetriever = vexl_testing::ScriptedRetriever<T>;

using ChunkRetriever = RecordingRetriever<Chunk>;
using Ensemble = EnsembleRetriever<Chunk>;

// The chunks carry no score, so RRF scores come only from ranks and weights.
std::vector<Chunk> chunks(std::initializer_list<const char*> ids) {
  std::vector<Chunk> out;
  for (const char* id : ids) out.push_back(Chunk{.id = id, .content = id});
  return out;
}

// Ids are the prefix plus the position, e.g. numbered("a", 3) gives a0, a1, a2. A sub-retriever
// asked for k returns the first k of its items, which the nested comparisons use.
std::vector<Chunk> numbered(const std::string& prefix, int count) {
  std::vector<Chunk> out;
  for (int i = 0; i < count; ++i) out.push_back(Chunk{.id = prefix + std::to_string(i)});
  return out;
}

std::vector<std::string> ids_of(const std::vector<Chunk>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// `std::get` throws `bad_variant_access` when the result has the other shape, so a wrong shape
// fails the test.
const std::vector<Chunk>& flat(const Ensemble::Result& result) { return std::get<std::vector<Chunk>>(result); }
const Lists& nested(const Ensemble::Result& result) { return std::get<Lists>(result); }

// The sub-retrievers and an ensemble over them.
struct Fixture {
  std::vector<std::shared_ptr<ChunkRetriever>> subs;
  std::unique_ptr<Ensemble> ensemble;

  // `subs` keeps typed pointers to the same objects the ensemble holds, so a test can read their
  // calls and set failures afterwards.
  explicit Fixture(std::vector<std::vector<Chunk>> lists, Ensemble::Options options = {}) {
    std::vector<std::shared_ptr<Ensemble::SubRetriever>> retrievers;
    for (auto& list : lists) {
      subs.push_back(std::make_shared<ChunkRetriever>(std::move(list)));
      retrievers.push_back(subs.back());
    }
    ensemble = std::make_unique<Ensemble>(std::move(retrievers), std::move(options));
  }

  // Gives the `top_k` each sub-retriever was first asked for, or -1 when it was unset. `at(0)`
  // throws if a sub-retriever was never called.
  std::vector<int> asked_top_k() const {
    std::vector<int> out;
    for (const auto& sub : subs) out.push_back(sub->calls.at(0).options.top_k.value_or(-1));
    return out;
  }
};

// Sub-retrievers with no items are enough for the construction checks.
std::vector<std::shared_ptr<Ensemble::SubRetriever>> retrievers(std::size_t count) {
  std::vector<std::shared_ptr<Ensemble::SubRetriever>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::make_shared<ChunkRetriever>());
  return out;
}

std::vector<LogRecord> errors(const LogCapture& capture) { return capture.records(LogLevel::error); }

// Each case breaks one rule, or two to show which check comes first. Three weights for two
// retrievers gets the count message even though one weight is zero, and a wrong weight count is
// reported before a bad strategy name.
TEST(EnsembleRetrieverConstruction, RefusesBadConfigurationInStepOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string too_few = "At least two retrievers are required. Provide two or more retrievers and retry.";
  const std::string count = "The number of weights does not match the number of retrievers. Provide one weight per "
                            "retriever and retry.";
  const std::string positive = "All weights must be positive numbers. Replace non-positive weights and retry.";
  const std::string min_candidate = "`min_candidate` must be a positive integer when provided. Pass an integer "
                                    "greater than zero and retry.";
  struct Case {
    std::string name;
    std::size_t retrievers;
    Ensemble::Options options;
    std::string message;
  };
  // `.min_candidate = false` converts to 0 and is refused like zero. Strategy names are
  // case-sensitive, so "RRF" is unknown.
  const std::vector<Case> cases = {
      {"no retrievers", 0, {}, too_few},
      {"one retriever", 1, {}, too_few},
      {"three weights for two, one of them zero", 2, {.weights = {{0.5, 0.5, 0.0}}}, count},
      {"zero weight", 2, {.weights = {{0.5, 0.0}}}, positive},
      {"negative weight", 2, {.weights = {{1.5, -0.5}}}, positive},
      {"NaN weight", 2, {.weights = {{nan, 0.5}}}, positive},
      {"infinite weight", 2, {.weights = {{inf, 0.5}}}, positive},
      {"bad weights come before a bad strategy name", 2, {.weights = {{1.0}}, .fusion_fn = "RRF"}, count},
      {"strategy names match exactly", 2, {.fusion_fn = "RRF"},
       "Unknown fusion strategy 'RRF'. Use a supported strategy name and retry."},
      {"min_candidate zero", 2, {.min_candidate = 0}, min_candidate},
      {"min_candidate negative", 2, {.min_candidate = -1}, min_candidate},
      {"min_candidate false", 2, {.min_candidate = false}, min_candidate},
      {"negative rank constant", 2, {.rank_constant = -1},
       "`rank_constant` must not be negative. Pass zero or a positive integer and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Ensemble ensemble(retrievers(c.retrievers), c.options);
      FAIL() << "expected RetrievalValueError";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }

  // An empty callable is the one refusal of a different type, `RetrievalTypeError`.
  try {
    Ensemble ensemble(retrievers(2), {.fusion_fn = utils::FusionCallable<Chunk>{}});
    FAIL() << "expected RetrievalTypeError";
  } catch (const RetrievalTypeError& e) {
    EXPECT_EQ(e.message(), "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.");
  }

  auto with_hole = retrievers(2);
  // A null in the second position is reported by its index, 1.
  with_hole[1] = nullptr;
  try {
    Ensemble ensemble(with_hole);
    FAIL() << "expected RetrievalValueError";
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(e.message(), "Retriever 1 is missing. Pass a retriever at every position and retry.");
  }
}

TEST(EnsembleRetrieverConstruction, StoresNormalisedWeightsAndDefaults) {
  struct Case {
    std::string name;
    std::size_t retrievers;
    std::optional<std::vector<double>> weights;
    std::vector<double> stored;
    std::string warning;  // empty: none
  };
  // Ten 0.1 values add up to just under 1.0 in binary floating point, yet no warning is expected.
  // Two values of 1e308 overflow to an infinite sum and still come out as halves.
  const std::vector<Case> cases = {
      {"equal weights by default", 3, std::nullopt, {1.0 / 3, 1.0 / 3, 1.0 / 3}, ""},
      {"summing to one kept", 2, std::vector<double>{0.7, 0.3}, {0.7, 0.3}, ""},
      {"ten tenths kept", 10, std::vector<double>(10, 0.1), std::vector<double>(10, 0.1), ""},
      {"normalised with a warning", 2, std::vector<double>{2, 2}, {0.5, 0.5},
       "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."},
      {"overflowing sum still normalised", 2, std::vector<double>{1e308, 1e308}, {0.5, 0.5},
       "Weights sum to inf (not 1.0); normalizing to sum to 1.0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Ensemble ensemble(retrievers(c.retrievers), {.weights = c.weights});
    ASSERT_EQ(ensemble.weights().size(), c.stored.size());
    for (std::size_t i = 0; i < c.stored.size(); ++i) EXPECT_DOUBLE_EQ(ensemble.weights()[i], c.stored[i]);
    auto warnings = capture.records(LogLevel::warning);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0].message, c.warning);
      // The warning comes from a logger named after the class.
      EXPECT_EQ(warnings[0].logger, "EnsembleRetriever");
    }
  }

  Ensemble defaults(retrievers(2));
  EXPECT_EQ(defaults.min_candidate(), 1);
  // The defaults are at least one candidate per retriever, a rank constant of 60 and RRF.
  EXPECT_EQ(defaults.rank_constant(), 60);
  EXPECT_TRUE(utils::is_same_fusion(defaults.fusion_fn(), utils::rrf_fusion<Chunk>));
  // `.min_candidate = true` converts to 1, and a rank constant of 0 is allowed.
  Ensemble configured(retrievers(2), {.fusion_fn = "passthrough", .rank_constant = 0, .min_candidate = true});
  EXPECT_EQ(configured.min_candidate(), 1);
  EXPECT_EQ(configured.rank_constant(), 0);
  EXPECT_TRUE(utils::is_same_fusion(configured.fusion_fn(), utils::passthrough_fusion<Chunk>));
}

TEST(EnsembleRetrieverRetrieval, AsksEachRetrieverForItsShareAndCutsTheFusedList) {
  struct Case {
    std::string name;
    std::size_t retrievers;
    std::optional<int> top_k;
    std::optional<int> min_candidate;
    std::string fusion;
    std::vector<int> asked;
    std::size_t result_size;  // flat results only
  };
  // Each list holds 20 distinct ids, more than any share, so the sizes come only from the
  // ensemble. With 3 retrievers and top_k 10, each is asked for 4; the 12 results are fused and
  // cut to 10. The default top_k asks two retrievers for 5 each. With top_k 0 each is still asked
  // for `min_candidate` (3, or 1 by default) and nothing is returned.
  const std::vector<Case> cases = {
      {"ceiling share", 3, 10, std::nullopt, "rrf", {4, 4, 4}, 10},
      {"share of one", 3, 1, std::nullopt, "rrf", {1, 1, 1}, 1},
      {"min_candidate raises the share", 2, 4, 5, "rrf", {5, 5}, 4},
      {"default top_k", 2, std::nullopt, std::nullopt, "concat", {5, 5}, 10},
      {"top_k zero asks min_candidate and returns nothing", 2, 0, 3, "rrf", {3, 3}, 0},
      {"top_k zero with concat", 2, 0, std::nullopt, "concat", {1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Chunk>> lists;
    for (std::size_t i = 0; i < c.retrievers; ++i) lists.push_back(numbered("r" + std::to_string(i) + "-", 20));
    Fixture f(lists, {.fusion_fn = c.fusion, .min_candidate = c.min_candidate});
    auto result = vexl_testing::run(f.ensemble->retrieve("q", {.top_k = c.top_k}));
    EXPECT_EQ(f.asked_top_k(), c.asked);
    EXPECT_EQ(flat(result).size(), c.result_size);
  }
}

TEST(EnsembleRetrieverRetrieval, PassthroughAsksForTheFullTopKAndKeepsListsUncut) {
  Fixture f({numbered("a", 20), numbered("b", 3)}, {.fusion_fn = "passthrough"});
  // Pass-through asks each sub-retriever for the full 10; "b" has only 3 and "a" is not cut
  // further.
  auto result = vexl_testing::run(f.ensemble->retrieve("q", {.top_k = 10}));
  EXPECT_EQ(f.asked_top_k(), (std::vector<int>{10, 10}));
  EXPECT_EQ(nested(result), (Lists{numbered("a", 10), numbered("b", 3)}));

  Fixture zero({numbered("a", 20), numbered("b", 3)}, {.fusion_fn = "passthrough", .min_candidate = 2});
  // With top_k 0 the lists still hold `min_candidate` items each, since only flat results are cut.
  auto uncut = vexl_testing::run(zero.ensemble->retrieve("q", {.top_k = 0}));
  EXPECT_EQ(zero.asked_top_k(), (std::vector<int>{2, 2}));
  EXPECT_EQ(nested(uncut), (Lists{numbered("a", 2), numbered("b", 2)}));
}

TEST(EnsembleRetrieverRetrieval, EmptySubResultsGiveEmptyResults) {
  LogCapture capture;
  // RRF over empty lists gives an empty flat list, pass-through keeps both empty lists, and
  // nothing is logged.
  Fixture rrf(Lists{{}, {}});
  EXPECT_TRUE(flat(vexl_testing::run(rrf.ensemble->retrieve("q"))).empty());
  Fixture passthrough(Lists{{}, {}}, {.fusion_fn = "passthrough"});
  EXPECT_EQ(nested(vexl_testing::run(passthrough.ensemble->retrieve("q"))), (Lists{{}, {}}));
  EXPECT_TRUE(capture.records().empty());
}

TEST(EnsembleRetrieverRetrieval, RefusesItsOwnOptionsAmongTheExtraKeywords) {
  LogCapture capture;
  Fixture f({chunks({"a"}), chunks({"b"})});
  for (const char* name : {"top_k", "threshold", "query_filter"}) {
    SCOPED_TRACE(name);
    // The refused name sits beside an allowed keyword. Both a single query and a batch throw
    // `RetrievalTypeError` before any sub-retriever is called.
    RetrieveOptions options{.extra = {{"lang", "en"}, {name, 1}}};
    EXPECT_THROW(vexl_testing::run(f.ensemble->retrieve("q", options)), RetrievalTypeError);
    EXPECT_THROW(vexl_testing::run(f.ensemble->retrieve(std::vector<std::string>{"q"}, options)),
                 RetrievalTypeError);
  }
  EXPECT_TRUE(f.subs[0]->calls.empty());
  // The refusal happens outside the guard, so no error line is written.
  EXPECT_TRUE(errors(capture).empty()) << "refused, not logged";
}

TEST(EnsembleRetrieverRetrieval, ForwardsKeywordsWithoutThresholdAndFilterOnlyWhenGiven) {
  Fixture f({chunks({"a"}), chunks({"b"})});
  // The threshold stays with the ensemble. The sub-retrievers get top_k 5, half the default, and
  // the extra keywords unchanged.
  vexl_testing::run(f.ensemble->retrieve("q", {.threshold = 0.0, .extra = {{"lang", "en"}}}));
  for (const auto& sub : f.subs) {
    ASSERT_EQ(sub->calls.size(), 1U);
    const auto& call = sub->calls[0];
    EXPECT_EQ(call.query, "q");
    EXPECT_FALSE(call.options.query_filter.has_value());
    EXPECT_FALSE(call.options.threshold.has_value());
    EXPECT_EQ(call.options.top_k, 5);
    EXPECT_EQ(call.options.extra, (Json{{"lang", "en"}}));
  }

  const vexl_datastore::FilterClause clause{.key = "lang", .value = "en"};
  Fixture filtered({chunks({"a"}), chunks({"b"})});
  // A null query and the filter reach each sub-retriever as given.
  vexl_testing::run(filtered.ensemble->retrieve(std::nullopt, {.query_filter = clause}));
  for (const auto& sub : filtered.subs) {
    const auto& call = sub->calls.at(0);
    EXPECT_FALSE(call.query.has_value());
    ASSERT_TRUE(call.options.query_filter.has_value());
    EXPECT_EQ(std::get<vexl_datastore::FilterClause>(*call.options.query_filter), clause);
  }
}

TEST(EnsembleRetrieverRetrieval, ThresholdComparesFusedScores) {
  // With equal weights and rank constant 60, "top" scores 1/61 and "a", "b" 0.5/62.
  Fixture f({chunks({"top", "a"}), chunks({"top", "b"})});
  // The threshold equals the fused score of "top", and "top" is kept because equal scores pass.
  auto kept = flat(vexl_testing::run(f.ensemble->retrieve("q", {.threshold = 1.0 / 61})));
  EXPECT_EQ(ids_of(kept), (std::vector<std::string>{"top"}));
  // The kept item carries its fused score, although `chunks` gave it none.
  EXPECT_NEAR(*kept[0].score, 1.0 / 61, 1e-12);

  // Concat leaves the sub-retrievers' scores: none is dropped, equal is kept.
  auto lists = Lists{chunks({"none", "equal"}), chunks({"below", "above"})};
  lists[0][1].score = 0.5;
  lists[1][0].score = 0.4;
  lists[1][1].score = 0.9;
  Fixture concat(lists, {.fusion_fn = "concat"});
  // "none" has no score and is dropped, "below" falls under 0.5, and "equal" is kept.
  auto scored = flat(vexl_testing::run(concat.ensemble->retrieve("q", {.top_k = 8, .threshold = 0.5})));
  EXPECT_EQ(ids_of(scored), (std::vector<std::string>{"equal", "above"}));

  Fixture passthrough(lists, {.fusion_fn = "passthrough"});
  auto per_list = nested(vexl_testing::run(passthrough.ensemble->retrieve("q", {.threshold = 0.95})));
  // A threshold above every score empties both lists, yet two lists remain.
  EXPECT_EQ(per_list, (Lists{{}, {}}));
}

TEST(EnsembleRetrieverRetrieval, FailuresBecomeOneErrorLineAndAnEmptyResult) {
  struct Case {
    std::string name;
    Ensemble::Options options;
    RetrieveOptions retrieve;
    bool second_fails;
    std::string line;
  };
  // The braces show that the message is logged as given, not read as a format string.
  const utils::FusionCallable<Chunk> throwing = [](Lists, const utils::FusionOptions&) -> Ensemble::Result {
    throw std::runtime_error("custom {} fusion failed");
  };
  const std::vector<Case> cases = {
      {"a sub-retriever fails", {}, {}, true, "Error when performing ensemble retrieval: index offline"},
      {"the strategy fails", {.fusion_fn = throwing}, {}, false,
       "Error when performing ensemble retrieval: custom {} fusion failed"},
      {"negative top_k", {}, {.top_k = -5}, false,
       "Error when performing ensemble retrieval: `top_k` must not be negative. Pass zero or a positive integer "
       "and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({chunks({"a"}), chunks({"b"})}, c.options);
    // Failures are keyed by query, so the second sub-retriever fails for "q".
    if (c.second_fails) f.subs[1]->failures = {{"q", "index offline"}};
    LogCapture capture;
    // A negative top_k reaches `rank_fusion` inside the guard, so it too is logged rather than
    // thrown.
    auto result = vexl_testing::run(f.ensemble->retrieve("q", c.retrieve));
    EXPECT_TRUE(flat(result).empty());
    auto lines = errors(capture);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].logger, "EnsembleRetriever");
  }
}

TEST(EnsembleRetrieverRetrieval, EachQueryOfABatchIsGuardedByItself) {
  Fixture f({chunks({"a"}), chunks({"b"})});
  f.subs[0]->failures = {{"bad", "no such index"}};
  LogCapture capture;
  // Only the first sub-retriever fails, and only for "bad". "good" is fused from both lists, "bad"
  // is empty, and one error line is written.
  auto results = vexl_testing::run(f.ensemble->retrieve(std::vector<std::string>{"good", "bad"}));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(ids_of(flat(results[0])), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flat(results[1]).empty());
  EXPECT_EQ(errors(capture).size(), 1U);
}

TEST(EnsembleRetrieverRetrieval, RankFusionAwaitedDirectlyGuardsNothing) {
  Fixture f({chunks({"a", "b", "c"}), chunks({"c"})});
  // Every fused score is far below 1.0: a threshold would leave nothing.
  auto fused = flat(vexl_testing::run(f.ensemble->rank_fusion("q", 4, std::nullopt, {{"threshold", 1.0}})));
  EXPECT_EQ(ids_of(fused), (std::vector<std::string>{"a", "c", "b"}));
  // "threshold" is stripped from the forwarded keywords and is not applied either.
  EXPECT_TRUE(f.subs[0]->calls[0].options.extra.empty());

  f.subs[1]->failures = {{"q", "down"}};
  // Without the guard, a sub-retriever's failure surfaces as `RetrievalRuntimeError`.
  EXPECT_THROW(vexl_testing::run(f.ensemble->rank_fusion("q")), RetrievalRuntimeError);
}

// Starts a retrieval, cancels it after `after` and returns how it ended.
std::exception_ptr retrieve_cancelled_after(Ensemble& ensemble, std::chrono::milliseconds after) {
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  // The completion handler records the exception, or null on success. The cancellation slot lets
  // the timer's terminal signal reach the retrieval.
  asio::co_spawn(context, ensemble.retrieve("q"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { outcome = e; }));
  asio::steady_timer later(context, after);
  later.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  // Runs until both the retrieval and the timer have finished.
  context.run();
  return outcome;
}

TEST(EnsembleRetrieverRetrieval, CancellationReachesTheCaller) {
  Fixture f({chunks({"a"}), chunks({"b"})});
  // The first sub-retriever would answer only after 10 s, so the 5 ms cancellation lands while the
  // ensemble is still waiting.
  f.subs[0]->delay = 10s;
  LogCapture capture;
  // Cancellation is neither logged nor turned into an empty result.
  EXPECT_TRUE(vexl_core::is_cancellation(retrieve_cancelled_after(*f.ensemble, 5ms)));
  EXPECT_TRUE(errors(capture).empty());
}

// One sub-retriever has already failed when the caller cancels: the caller
// still learns of its cancellation, not of an empty result and an error line.
TEST(EnsembleRetrieverRetrieval, CancellationAfterASubRetrieverFailedReachesTheCaller) {
  Fixture f({chunks({"a"}), chunks({"b"})});
  f.subs[0]->failures = {{"q", "down"}};
  // The first sub-retriever fails at once and the second waits, so by the 20 ms cancellation one
  // failure has already happened.
  f.subs[1]->delay = 10s;
  LogCapture capture;
  EXPECT_TRUE(vexl_core::is_cancellation(retrieve_cancelled_after(*f.ensemble, 20ms)));
  EXPECT_TRUE(errors(capture).empty());
}

// Items whose members are only known at run time.
using JsonRetriever = RecordingRetriever<Json>;
using JsonEnsemble = EnsembleRetriever<Json>;

TEST(EnsembleRetrieverRetrieval, ChecksThatDynamicItemsAreFuseable) {
  // A null score is allowed, but the head of the second list has no "score", so retriever 1 is
  // refused.
  auto first = std::make_shared<JsonRetriever>(std::vector<Json>{{{"id", "a"}, {"score", nullptr}}});
  auto second = std::make_shared<JsonRetriever>(std::vector<Json>{{{"id", "b"}}, {{"id", "c"}, {"score", 1}}});
  JsonEnsemble ensemble({first, second});
  LogCapture capture;
  auto result = vexl_testing::run(ensemble.retrieve("q"));
  EXPECT_TRUE(std::get<std::vector<Json>>(result).empty());
  auto lines = errors(capture);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message,
            "Error when performing ensemble retrieval: Retriever 1 returned items that don't implement Fuseable "
            "protocol. Items must have 'id' (str) and 'score' (float | None) attributes. Return items with both "
            "attributes and retry.");

  // Only the head of each list is looked at.
  second->items = {{{"id", "b"}, {"score", 0.2}}, {{"id", "c"}}};
  // Now the head of the second list has a score, and the scoreless "c" behind it is let through.
  // top_k 10 asks each sub-retriever for 5, and "a", first in its list, scores 0.5/61.
  auto fused = std::get<std::vector<Json>>(vexl_testing::run(ensemble.retrieve("q")));
  ASSERT_EQ(fused.size(), 3U);
  EXPECT_EQ(fused[0]["id"], "a");
  EXPECT_NEAR(fused[0]["score"].get<double>(), 0.5 / 61, 1e-12);
}

}  // namespace
}  // namespace vexl_retrieval::retriever
