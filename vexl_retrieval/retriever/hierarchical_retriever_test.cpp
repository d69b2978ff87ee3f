/*
 * Tests the hierarchical retriever from configuration to answer: the constrain_by text lookup,
 * field and cross-field validation with the location, type and message of each fault, building a
 * level from JSON, construction, and the sort-and-cut helper. The `Hierarchy` helper stacks levels
 * served by recording scripted retrievers, builds a fresh retriever on each run, and lets a test
 * read back the query, top_k, threshold, filter and extra keywords each level was called with;
 * captured info lines of the "HierarchicalRetriever" logger show each level's path. A last test
 * narrows documents to chunks on a real in-memory store through fulltext retrievers that each see
 * one kind of item.
 */
#include "vexl_retrieval/retriever/hierarchical_retriever.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_model/validation_error.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_testing/scripted_retriever.hpp"

namespace vexl_retrieval::retriever {
namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_datastore::Filter;
using vexl_datastore::FilterClause;
using vexl_datastore::FilterCondition;
using vexl_datastore::QueryFilter;
using vexl_datastore::in_;
using Recording = vexl_testing::ScriptedRetriever<Chunk>;

using vexl_testing::ids;

// An unset score is the unscored case that sorting puts last and a threshold drops.
Chunk scored(std::string id, std::optional<double> score) { return Chunk{.id = std::move(id), .score = score}; }

std::shared_ptr<Recording> answering(std::vector<Chunk> chunks) { return std::make_shared<Recording>(std::move(chunks)); }

// Returns what() of any std::exception that `f` throws, or "<no error>", so a missing throw shows
// up as a mismatched message rather than an uncaught failure.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- configuration ---------------------------------------------------------

TEST(ConstrainByText, AcceptsNullAndTheExactValues) {
  EXPECT_EQ(LevelConfig::validate_constrain_by(nullptr), std::nullopt);
  EXPECT_EQ(LevelConfig::validate_constrain_by("previous"), ConstraintMode::PREVIOUS);
  EXPECT_EQ(LevelConfig::validate_constrain_by("all"), ConstraintMode::ALL);
  EXPECT_EQ(to_string(ConstraintMode::ALL), "all");
  EXPECT_EQ(to_string(ConstraintMode::PREVIOUS), "previous");
}

TEST(ConstrainByText, RefusesAnythingElseWithTheValuePrintedAndTheLookupAsCause) {
  struct Case {
    Json value;
    std::string shown;
  };
  // Wrong case, the empty string, a number and an array must all be refused; `shown` is how the
  // value is printed in the message, e.g. the array as ['all'].
  const std::vector<Case> cases = {{"next", "next"}, {"PREVIOUS", "PREVIOUS"}, {"ALL", "ALL"}, {"", ""}, {1, "1"},
                                   {Json::array({"all"}), "['all']"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      LevelConfig::validate_constrain_by(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid constrain_by value: " + c.shown +
                                           ". Must be one of: ['all', 'previous'] or None. Use one of the listed "
                                           "values and retry.");
      // The cause must be set and rethrow as the `ValueError` of the failed lookup.
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), vexl_core::ValueError);
    }
  }
}

// A level that passes validation: its retriever answers nothing, its filter_key is "parent", and
// top_k defaults to 5.
LevelConfig level(std::string name, int top_k = 5, std::optional<ConstraintMode> mode = std::nullopt) {
  return LevelConfig{.name = std::move(name), .retriever = answering({}), .top_k = top_k, .filter_key = "parent",
                     .constrain_by = mode};
}

TEST(HierarchicalRetrieverConfigValidation, ReportsEachFaultWithLocationTypeAndMessage) {
  struct Fault {
    std::string loc;
    std::string type;
    std::string message = {};  // of the carried RetrievalValueError, when any
  };
  struct Case {
    std::string name;
    HierarchicalRetrieverConfig config;
    std::vector<Fault> faults;  // empty: valid
  };
  // A null retriever and a negative threshold pass validation; the case built from these two fails
  // only because both levels are named "doc".
  auto null_retriever = level("doc");
  null_retriever.retriever = nullptr;
  auto with_thresholds = level("doc");
  with_thresholds.score_threshold = -1.5;
  const std::string duplicates =
      "Level names must be unique, got duplicates in: ['doc', 'chunk', 'doc']. Rename the duplicate levels and retry.";
  // Expected faults are listed in report order; location "" is the whole config, where
  // `validate_config` reports; the last case shows duplicates are checked first, so an unknown
  // output_level beside them goes unreported.
  const std::vector<Case> cases = {
      {"one level", {.levels = {level("doc")}}, {}},
      {"top_k 1", {.levels = {level("doc", 1)}}, {}},
      {"constrain_by on level 0", {.levels = {level("doc", 5, ConstraintMode::ALL)}}, {}},
      {"negative threshold, null retriever", {.levels = {with_thresholds, null_retriever}, .output_level = std::nullopt},
       {{"", "value_error",
         "Level names must be unique, got duplicates in: ['doc', 'doc']. Rename the duplicate levels and retry."}}},
      {"output level is the first", {.levels = {level("doc"), level("chunk")}, .output_level = "doc"}, {}},
      {"final_top_k 1", {.levels = {level("doc")}, .final_top_k = 1}, {}},
      {"no levels", {}, {{"levels", "too_short"}}},
      {"top_k 0 and -1",
       {.levels = {level("doc"), level("sec", 0), level("chunk", -1)}},
       {{"levels.1.top_k", "greater_than"}, {"levels.2.top_k", "greater_than"}}},
      {"final_top_k 0", {.levels = {level("doc")}, .final_top_k = 0}, {{"final_top_k", "greater_than"}}},
      {"duplicates", {.levels = {level("doc"), level("chunk"), level("doc")}}, {{"", "value_error", duplicates}}},
      {"unknown output level",
       {.levels = {level("doc"), level("chunk")}, .output_level = "page"},
       {{"", "value_error",
         "output_level 'page' not found in level names: ['doc', 'chunk']. Use one of the listed level names and "
         "retry."}}},
      {"empty output level", {.levels = {level("doc")}, .output_level = ""},
       {{"", "value_error",
         "output_level '' not found in level names: ['doc']. Use one of the listed level names and retry."}}},
      {"empty output level naming a level", {.levels = {level("doc"), level("")}, .output_level = ""}, {}},
      {"both faults report the duplicates",
       {.levels = {level("doc"), level("chunk"), level("doc")}, .output_level = "page"},
       {{"", "value_error", duplicates}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid config must pass both the full check and the cross-field check alone.
    if (c.faults.empty()) {
      EXPECT_NO_THROW(c.config.validate());
      EXPECT_NO_THROW(c.config.validate_config());
      continue;
    }
    try {
      c.config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const vexl_model::ValidationError& e) {
      EXPECT_EQ(e.title(), "HierarchicalRetrieverConfig");
      ASSERT_EQ(e.errors().size(), c.faults.size());
      for (std::size_t i = 0; i < c.faults.size(); ++i) {
        const auto& got = e.errors()[i];
        EXPECT_EQ(vexl_model::format_location(got.loc), c.faults[i].loc);
        EXPECT_EQ(got.type, c.faults[i].type);
        // Field faults (too_short, greater_than) carry no RetrievalValueError, so only location
        // and type are compared.
        if (c.faults[i].message.empty()) continue;
        // The entry's msg has the "Value error, " prefix; the carried exception holds the bare
        // message.
        EXPECT_EQ(got.msg, "Value error, " + c.faults[i].message);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(message_of([&] { std::rethrow_exception(got.error); }), c.faults[i].message);
        EXPECT_THROW(std::rethrow_exception(got.error), RetrievalValueError);
        // Called alone, `validate_config` raises the RetrievalValueError directly instead of
        // inside a ValidationError.
        EXPECT_THROW(c.config.validate_config(), RetrievalValueError);
      }
    }
  }
}

TEST(LevelConfigFromJson, ValidatesTheFieldsAndKeepsTheRetriever) {
  auto retriever = answering({});
  // "top_k" given as the text "7" is accepted and read as 7, and the unknown key raises no fault.
  auto built = LevelConfig::from_json({{"name", "chunk"}, {"top_k", "7"}, {"filter_key", "doc_id"},
                                       {"constrain_by", "previous"}, {"score_threshold", 0.5}, {"unknown", true}},
                                      retriever);
  EXPECT_EQ(built.name, "chunk");
  EXPECT_EQ(built.top_k, 7);
  EXPECT_EQ(built.constrain_by, ConstraintMode::PREVIOUS);
  EXPECT_EQ(built.score_threshold, 0.5);
  EXPECT_EQ(built.retriever, retriever);

  // Both faults come back in one error, top_k before constrain_by.
  try {
    LevelConfig::from_json({{"name", "chunk"}, {"top_k", 0}, {"filter_key", "doc_id"}, {"constrain_by", "next"}},
                           retriever);
    ADD_FAILURE() << "accepted";
  } catch (const vexl_model::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2U);
    EXPECT_EQ(vexl_model::format_location(e.errors()[0].loc), "top_k");
    EXPECT_EQ(e.errors()[0].type, "greater_than");
    EXPECT_EQ(vexl_model::format_location(e.errors()[1].loc), "constrain_by");
    EXPECT_EQ(e.errors()[1].type, "value_error");
    EXPECT_THROW(std::rethrow_exception(e.errors()[1].error), RetrievalValueError);
  }
}

TEST(HierarchicalRetrieverConstruction, RefusesANullOrInvalidConfig) {
  try {
    HierarchicalRetriever retriever(nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const RetrievalTypeError& e) {
    EXPECT_STREQ(e.what(), "The retriever config is invalid. Pass a valid hierarchical retriever config and retry.");
  }
  // A default config has no levels, so construction fails on the "too_short" fault.
  auto invalid = std::make_shared<HierarchicalRetrieverConfig>();
  EXPECT_THROW(HierarchicalRetriever{invalid}, vexl_model::ValidationError);
}

// ---- sorting ---------------------------------------------------------------

TEST(HierarchicalSort, HighestFirstUnscoredLastTiesByIdAndNaNAsUnscored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    int limit;
    std::vector<std::string> expected;
  };
  // "ties and none": a and b tie at 0.9 and go by id, unscored c ends the list; NaN z ranks with
  // unscored x and they go by id; -inf b ranks with unscored a, so id puts a first; limit 0 gives
  // an empty list.
  const std::vector<Case> cases = {
      {"ties and none", {scored("b", 0.9), scored("a", 0.9), scored("c", std::nullopt), scored("d", 0.7)}, 10,
       {"a", "b", "d", "c"}},
      {"NaN sorts with the unscored", {scored("z", nan), scored("y", 0.1), scored("x", std::nullopt), scored("w", -5)},
       10, {"y", "w", "x", "z"}},
      {"minus infinity ties with none by id", {scored("b", -inf), scored("a", std::nullopt), scored("c", 0)}, 10,
       {"c", "a", "b"}},
      {"cut", {scored("a", 0.1), scored("b", 0.2), scored("c", 0.3)}, 2, {"c", "b"}},
      {"cut to nothing", {scored("a", 0.1)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(HierarchicalRetriever::_stable_sort_and_limit(c.chunks, c.limit)), c.expected);
  }
  // Equal in both keys: input order.
  std::vector<Chunk> same = {Chunk{.id = "a", .content = "1", .score = 0.5},
                             Chunk{.id = "a", .content = "2", .score = 0.5}};
  // Equal in score and id, so only stability keeps content "1" before "2".
  auto sorted = HierarchicalRetriever::_stable_sort_and_limit(same, 5);
  EXPECT_EQ(sorted[0].content, "1");
  EXPECT_EQ(sorted[1].content, "2");
}

// ---- hierarchies ----------------------------------------------------------

struct Hierarchy {
  // Entry i serves level i, so a test can script or inspect a level's retriever by index.
  std::vector<std::shared_ptr<Recording>> retrievers;
  std::shared_ptr<HierarchicalRetrieverConfig> config = std::make_shared<HierarchicalRetrieverConfig>();

  // Adds a level served by a recording retriever answering `chunks`.
  Hierarchy& add(std::string name, std::vector<Chunk> chunks, int top_k = 20,
                 std::optional<ConstraintMode> mode = std::nullopt, std::optional<double> threshold = std::nullopt) {
    // Each level's filter_key is its name plus "_id", so the constrained "chunk" level's clause is
    // in_("chunk_id", ...).
    retrievers.push_back(answering(std::move(chunks)));
    config->levels.push_back({.name = name, .retriever = retrievers.back(), .top_k = top_k,
                              .filter_key = name + "_id", .constrain_by = mode, .score_threshold = threshold});
    return *this;
  }
  std::vector<Chunk> run(std::optional<std::string> query, RetrieveOptions options = {}) {
    // A new retriever per run means config edits made after `add` (output_level, final_top_k, a
    // nulled retriever) take effect, and construction validates them.
    HierarchicalRetriever retriever(config);
    return vexl_testing::run(retriever.retrieve(std::move(query), std::move(options)));
  }
  // The first recorded call of that level's retriever; throws std::out_of_range if the level never
  // ran.
  const Recording::Call& call(std::size_t level) const { return retrievers.at(level)->calls.at(0); }
};

// Info messages of the "HierarchicalRetriever" logger only, in emission order.
std::vector<std::string> level_lines(const vexl_core::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records(vexl_core::LogLevel::info)) {
    if (r.logger == "HierarchicalRetriever") out.push_back(r.message);
  }
  return out;
}

TEST(HierarchicalRetriever, OneLevelSortsAndCutsItsRetrieversList) {
  Hierarchy h;
  const std::vector<Chunk> answer = {scored("b", 0.2), scored("c", std::nullopt), scored("a", 0.9), scored("d", 0.5)};
  h.add("doc", {}, 3);
  // More than asked for: the level cuts what its retriever returns.
  h.retrievers[0]->answer = [&](const auto&) { return answer; };
  vexl_core::LogCapture capture;
  EXPECT_EQ(ids(h.run("q")), (std::vector<std::string>{"a", "d", "b"}));
  const auto& call = h.call(0);
  EXPECT_EQ(call.query, "q");
  EXPECT_EQ(call.options.top_k, 3);
  EXPECT_EQ(call.options.threshold, std::nullopt);
  EXPECT_EQ(call.options.query_filter, std::nullopt);
  EXPECT_EQ(call.options.extra, Json::object());
  // Without a threshold the line reports a single count; with one it reports before_threshold and
  // after_threshold.
  EXPECT_EQ(level_lines(capture), (std::vector<std::string>{"[Level 'doc'] unconstrained, constraint_ids=N/A, count=3"}));
}

TEST(HierarchicalRetriever, PreviousPassesThePreviousIdsWithRepeatsAndTheCallersFilterFirst) {
  Hierarchy h;
  // d1 appears twice; PREVIOUS passes the previous level's ids as they stand after its sort (d1,
  // d2, d1), repeats included.
  h.add("doc", {scored("d1", 0.9), scored("d2", 0.8), scored("d1", 0.7)})
      .add("chunk", {scored("c1", 0.9)}, 20, ConstraintMode::PREVIOUS, 0.5);
  const FilterClause caller{.key = "lang", .value = "en"};
  vexl_core::LogCapture capture;
  EXPECT_EQ(ids(h.run("q", {.query_filter = caller})), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(h.call(0).options.query_filter, Filter(caller));
  // The caller's clause comes first and the level's in_ clause second, joined by AND.
  const Filter expected = QueryFilter{.filters = {caller, in_("chunk_id", Json::array({"d1", "d2", "d1"}))},
                                      .condition = FilterCondition::AND};
  EXPECT_EQ(h.call(1).options.query_filter, expected);
  EXPECT_EQ(level_lines(capture),
            (std::vector<std::string>{
                "[Level 'doc'] unconstrained, constraint_ids=N/A, count=3",
                "[Level 'chunk'] constrained, constraint_ids=3 IDs, before_threshold=1, after_threshold=1"}));

  // Without a caller filter the clause stands alone.
  Hierarchy alone;
  alone.add("doc", {scored("d1", 0.9)}).add("chunk", {}, 20, ConstraintMode::PREVIOUS);
  alone.run("q");
  EXPECT_EQ(alone.call(1).options.query_filter, Filter(in_("chunk_id", Json::array({"d1"}))));
}

TEST(HierarchicalRetriever, AllPassesTheDistinctIdsOfEveryEarlierLevelInFirstSeenOrder) {
  Hierarchy h;
  // The chunk level gets a, b from "doc" and b, c from "sec" as a, b, c: each id once, in
  // first-seen order.
  h.add("doc", {scored("a", 0.9), scored("b", 0.8)})
      .add("sec", {scored("b", 0.9), scored("c", 0.8)})
      .add("chunk", {}, 20, ConstraintMode::ALL);
  h.run("q");
  EXPECT_EQ(h.call(2).options.query_filter, Filter(in_("chunk_id", Json::array({"a", "b", "c"}))));
}

TEST(HierarchicalRetriever, ConstrainByOnTheFirstLevelIsIgnored) {
  Hierarchy h;
  h.add("doc", {scored("a", 0.9)}, 20, ConstraintMode::PREVIOUS);
  vexl_core::LogCapture capture;
  h.run("q");
  EXPECT_EQ(h.call(0).options.query_filter, std::nullopt);
  EXPECT_EQ(level_lines(capture), (std::vector<std::string>{"[Level 'doc'] unconstrained, constraint_ids=N/A, count=1"}));
}

TEST(HierarchicalRetriever, AnEmptyLevelShortCircuitsTheNextConstrainedOne) {
  Hierarchy h;
  // "doc" returns nothing, so the constrained "sec" level has no ids and ends the call; "chunk",
  // though unconstrained, never runs.
  h.add("doc", {}).add("sec", {scored("s", 1.0)}, 20, ConstraintMode::PREVIOUS).add("chunk", {scored("c", 1.0)});
  vexl_core::LogCapture capture;
  EXPECT_TRUE(h.run("q").empty());
  EXPECT_EQ(level_lines(capture),
            (std::vector<std::string>{"[Level 'doc'] unconstrained, constraint_ids=N/A, count=0",
                                      "[Level 'doc'] No results after retrieval and filtering",
                                      "[Level 'sec'] Short-circuit: no constraint IDs available from prior levels"}));
  EXPECT_TRUE(h.retrievers[1]->calls.empty());
  EXPECT_TRUE(h.retrievers[2]->calls.empty());
}

TEST(HierarchicalRetriever, OutputLevelAndFinalTopK) {
  struct Case {
    std::string name;
    std::optional<std::string> output_level;
    std::optional<int> final_top_k;
    std::vector<std::string> expected;
  };
  // The chunk level sorts its answer to c1 (0.9), c2 (0.5), c3 (0.1); final_top_k cuts that list
  // and never pads it.
  const std::vector<Case> cases = {
      {"last level by default", std::nullopt, std::nullopt, {"c1", "c2", "c3"}},
      {"the first level", "doc", std::nullopt, {"d1", "d2"}},
      {"final_top_k cuts", std::nullopt, 2, {"c1", "c2"}},
      {"final_top_k beyond the list", std::nullopt, 10, {"c1", "c2", "c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hierarchy h;
    h.add("doc", {scored("d1", 0.9), scored("d2", 0.8)})
        .add("chunk", {scored("c3", 0.1), scored("c1", 0.9), scored("c2", 0.5)}, 20, ConstraintMode::PREVIOUS);
    h.config->output_level = c.output_level;
    h.config->final_top_k = c.final_top_k;
    EXPECT_EQ(ids(h.run("q")), c.expected);
    // Every level runs, whichever is returned.
    EXPECT_EQ(h.retrievers[1]->calls.size(), 1U);
  }
  // The first level is the output, yet a later short-circuit empties the call.
  Hierarchy h;
  // "doc" is the output, but the empty "sec" leaves PREVIOUS "chunk" with no ids, and the
  // short-circuit empties the whole answer.
  h.add("doc", {scored("d1", 0.9)}).add("sec", {}).add("chunk", {}, 20, ConstraintMode::PREVIOUS);
  h.config->output_level = "doc";
  EXPECT_TRUE(h.run("q").empty());
}

TEST(HierarchicalRetriever, AllRunsOnTheIdsOfNonEmptyEarlierLevels) {
  Hierarchy h;
  // "sec" is empty, but ALL still has d1 from "doc", so "chunk" runs on d1 alone.
  h.add("doc", {scored("d1", 0.9)}).add("sec", {}).add("chunk", {scored("c", 0.9)}, 20, ConstraintMode::ALL);
  EXPECT_EQ(ids(h.run("q")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.call(2).options.query_filter, Filter(in_("chunk_id", Json::array({"d1"}))));
}

TEST(HierarchicalRetriever, ThresholdKeepsEqualScoresAndDropsUnscored) {
  Hierarchy h;
  // Threshold 0.5: a at exactly 0.5 stays, b at 0.49 and unscored c go, then d (0.7) sorts before
  // a.
  h.add("doc", {scored("a", 0.5), scored("b", 0.49), scored("c", std::nullopt), scored("d", 0.7)}, 20, std::nullopt,
        0.5);
  vexl_core::LogCapture capture;
  EXPECT_EQ(ids(h.run("q")), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(level_lines(capture), (std::vector<std::string>{
                                      "[Level 'doc'] unconstrained, constraint_ids=N/A, before_threshold=4, "
                                      "after_threshold=2"}));
}

TEST(HierarchicalRetriever, TheCallersTopKThresholdAndDuplicateKeywordsAreIgnored) {
  Hierarchy h;
  h.add("doc", {scored("a", 0.1), scored("b", 0.05)}).add("chunk", {scored("c", 0.01)}, 20, ConstraintMode::PREVIOUS);
  // A caller threshold of 0.9 would drop every result here; getting c shows it is ignored, along
  // with top_k 3 and the same names in extra, leaving only ef_search to pass through.
  RetrieveOptions options{.top_k = 3, .threshold = 0.9,
                          .extra = {{"top_k", 1}, {"threshold", 0.5}, {"query_filter", "x"}, {"ef_search", 64}}};
  EXPECT_EQ(ids(h.run("", options)), (std::vector<std::string>{"c"}));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.call(i).query, "");
    EXPECT_EQ(h.call(i).options.top_k, 20);
    EXPECT_EQ(h.call(i).options.threshold, std::nullopt);
    EXPECT_EQ(h.call(i).options.extra, (Json{{"ef_search", 64}}));
  }
}

TEST(HierarchicalRetriever, RefusesNoQueryAndKeywordsItTakesForItself) {
  // Each reserved keyword must be refused before any level retriever is called.
  for (std::string name : {"query", "level", "level_filter", "constraint_ids"}) {
    SCOPED_TRACE(name);
    Hierarchy h;
    h.add("doc", {scored("a", 0.1)});
    RetrieveOptions options{.extra = {{name, 1}}};
    EXPECT_THROW(h.run("q", options), RetrievalTypeError);
    EXPECT_TRUE(h.retrievers[0]->calls.empty());
  }
  Hierarchy h;
  h.add("doc", {scored("a", 0.1)});
  vexl_core::LogCapture capture;
  // A missing query fails before any level runs, so no level line is logged.
  EXPECT_EQ(message_of([&] { h.run(std::nullopt); }),
            "The query is missing. Pass a non-empty query string and retry.");
  EXPECT_TRUE(h.retrievers[0]->calls.empty());
  EXPECT_TRUE(level_lines(capture).empty());
}

TEST(HierarchicalRetriever, LevelFailuresPropagateWithoutALevelLine) {
  Hierarchy h;
  h.add("doc", {scored("a", 0.1)}).add("chunk", {});
  // Level 1's retriever throws for query "q"; the message reaches the caller unchanged and only
  // the first level's line is logged.
  h.retrievers[1]->failures["q"] = "store down";
  vexl_core::LogCapture capture;
  EXPECT_EQ(message_of([&] { h.run("q"); }), "store down");
  EXPECT_EQ(level_lines(capture), (std::vector<std::string>{"[Level 'doc'] unconstrained, constraint_ids=N/A, count=1"}));

  Hierarchy missing;
  missing.add("doc", {});
  // A null retriever passes validation in `run` and fails only when its level runs.
  missing.config->levels[0].retriever = nullptr;
  EXPECT_THROW(missing.run("q"), RetrievalTypeError);
}

TEST(HierarchicalRetriever, AnswersABatchPerQuery) {
  Hierarchy h;
  h.add("doc", {});
  // The answer echoes the query as the id, so each batch entry shows which query produced it.
  h.retrievers[0]->answer = [](const std::optional<std::string>& q) { return std::vector<Chunk>{scored(*q, 1.0)}; };
  HierarchicalRetriever retriever(h.config);
  std::vector<std::string> queries{"x", "y"};
  auto results = vexl_testing::run(retriever.retrieve(queries));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(ids(results[0]), (std::vector<std::string>{"x"}));
  EXPECT_EQ(ids(results[1]), (std::vector<std::string>{"y"}));
}

// A fulltext retriever limited to one kind of item of a shared store.
class KindRetriever : public FulltextRetriever {
 public:
  KindRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> store, std::string kind)
      : FulltextRetriever(std::move(store)), kind_(std::move(kind)) {}

 protected:
  vexl_core::awaitable<std::vector<Chunk>> _retrieve_single(std::optional<std::string> query,
                                                            RetrieveOptions options) override {
    // Its kind clause and any incoming filter go into one QueryFilter with that type's default
    // condition.
    FilterClause own{.key = "kind", .value = kind_};
    options.query_filter =
        options.query_filter ? Filter(QueryFilter{.filters = {own, *options.query_filter}}) : Filter(own);
    auto call = FulltextRetriever::_retrieve_single(std::move(query), std::move(options));
    co_return co_await std::move(call);
  }

 private:
  std::string kind_;
};

TEST(HierarchicalRetriever, NarrowsDocumentsToChunksOnTheInMemoryStore) {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  // Documents and chunks share one store, told apart by the "kind" field that each KindRetriever
  // adds.
  std::vector<Chunk> chunks = {
      Chunk{.id = "doc-bread", .content = "bread baking guide", .metadata = {{"kind", "doc"}}},
      Chunk{.id = "doc-car", .content = "car repair guide", .metadata = {{"kind", "doc"}}},
      Chunk{.id = "c1", .content = "knead the bread dough", .metadata = {{"kind", "chunk"}, {"doc_id", "doc-bread"}}},
      Chunk{.id = "c2", .content = "bake bread at high heat", .metadata = {{"kind", "chunk"}, {"doc_id", "doc-bread"}}},
      Chunk{.id = "c3", .content = "bread crumbs in the car", .metadata = {{"kind", "chunk"}, {"doc_id", "doc-car"}}},
  };
  vexl_testing::run(store->add_chunks(chunks));
  auto retriever_over = [&](std::string kind) { return std::make_shared<KindRetriever>(store, std::move(kind)); };
  // top_k 1 keeps only the best document for "bread baking", and the chunk level is narrowed to
  // chunks whose doc_id is that document's id.
  auto config = std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig{
      .levels = {{.name = "document", .retriever = retriever_over("doc"), .top_k = 1, .filter_key = "id"},
                 {.name = "chunk", .retriever = retriever_over("chunk"), .top_k = 5, .filter_key = "doc_id",
                  .constrain_by = ConstraintMode::PREVIOUS}}});
  HierarchicalRetriever retriever(config);
  auto result = vexl_testing::run(retriever.retrieve("bread baking"));
  // "c3" mentions bread but belongs to the car document.
  auto got = ids(result);
  // Only which chunks came back is checked, so the ids are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace vexl_retrieval::retriever
