/*
 * Tests the SQL retriever contract through `BasicSQLRetriever` over a scripted store that records
 * every call, plus a probe subclass that reaches protected members. They check that blank
 * statements are refused before any store call, and that options reach each statement unchanged.
 * They also cover input order for concurrent batches, the option path through the base class's
 * generic `retrieve`, and the defaults of the core options.
 */
#include "vexl_retrieval/retriever/sql_retriever_v2.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/basic_sql_retriever_v2.hpp"
#include "vexl_retrieval/retriever/sql_retriever_test_support.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using namespace testing;
using vexl_datastore::FilterClause;
using vexl_datastore::FilterOperator;
using vexl_datastore::QueryFilter;
using vexl_datastore::ScriptedSqlDataStore;
using vexl_testing::run_fn;

// The one message expected for an empty, whitespace-only or absent statement.
constexpr const char* kQueryError = "The input query is empty or not a string. Pass a non-empty string and retry.";

// The pure-virtual hook keeps the contract abstract, so it can only be used through a subclass.
static_assert(std::is_abstract_v<BaseSQLRetriever>);
static_assert(std::is_base_of_v<BaseRetriever<SqlResult>, BaseSQLRetriever>);

// A contract subclass that can call the base's own hook and default extractor.
class ContractProbe : public BaseSQLRetriever {
 public:
  explicit ContractProbe(std::shared_ptr<vexl_datastore::BaseDataStore> store, BaseSQLRetrieverOptions options = {})
      : BaseSQLRetriever(std::move(store), std::move(options)) {}
  using BaseSQLRetriever::_sql_options;

  // Calls the base's own hook by qualified name, skipping the override, so the test can see the
  // body that raises.
  vexl_core::awaitable<SqlResult> base_hook() { return BaseSQLRetriever::_retrieve_single("SELECT 1", {}); }

 protected:
  // Echoes the statement back as the result's query with an empty frame, so no store is needed.
  vexl_core::awaitable<SqlResult> _retrieve_single(std::optional<std::string> query, RetrieveOptions) override {
    SqlResult result{std::move(query), {}};
    co_return result;
  }
};

// Shows that when no `extract_func` option is given, `extract_func()` falls back to a subclass's
// `_default_extract_func`.
class OwnDefaultExtractor : public ContractProbe {
 public:
  using ContractProbe::ContractProbe;
  Json _default_extract_func(const Json&) const override { return "SELECT 'own'"; }
};

struct SqlRetrieval : ::testing::Test {
  std::shared_ptr<ScriptedSqlDataStore> store = std::make_shared<ScriptedSqlDataStore>();
  BasicSQLRetriever retriever{store};

  // The lambda captures by reference; the query and options are moved only when `run_fn` invokes
  // it.
  SqlResult one(std::optional<std::string> query, SqlRetrieveOptions options = {}) {
    return run_fn([&] { return retriever.retrieve(std::move(query), std::move(options)); });
  }
  std::vector<SqlResult> many(std::vector<std::string> queries, SqlRetrieveOptions options = {}) {
    return run_fn([&] { return retriever.retrieve(std::move(queries), std::move(options)); });
  }
};

TEST_F(SqlRetrieval, RefusesABlankStatementOrAListHoldingOneBeforeAnythingRuns) {
  // An ideographic space (U+3000) counts as blank just like ASCII whitespace, and so does an
  // absent statement.
  for (const std::optional<std::string>& query : {std::optional<std::string>(""), std::optional<std::string>(" \t\n"),
                                                  std::optional<std::string>(std::nullopt),
                                                  std::optional<std::string>("\u3000")}) {
    try {
      one(query);
      ADD_FAILURE() << "accepted " << query.value_or("<none>");
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), kQueryError);
      // The error is raised directly, with no underlying cause chained.
      EXPECT_FALSE(error.cause());
    }
  }
  // One blank item fails the whole list, and the check in the next line proves the valid "SELECT
  // 1" never ran.
  EXPECT_THROW(many({"SELECT 1", "   "}), RetrievalValueError);
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(SqlRetrieval, AnEmptyListRunsNothing) {
  EXPECT_TRUE(many({}).empty());
  EXPECT_TRUE(store->calls.empty());
}

TEST_F(SqlRetrieval, PassesTheStatementWithItsBlanksAndTheSameOptionsToEveryItem) {
  // The unknown extra keyword "unused" must be accepted and ignored.
  SqlRetrieveOptions options{.params = {{"city", "Oslo"}}, .max_rows = 5, .extra = {{"unused", 1}}};
  const auto results = many({"  SELECT 1 ", "SELECT 2"}, options);
  ASSERT_EQ(results.size(), 2U);
  ASSERT_EQ(store->calls.size(), 2U);
  EXPECT_EQ(store->calls[0].sql, "  SELECT 1 ");
  for (const auto& call : store->calls) {
    EXPECT_EQ(call.params, (Json{{"city", "Oslo"}}));
    EXPECT_EQ(call.max_rows, 5);
    EXPECT_FALSE(call.sql_only);
  }
  // A later call without options gets null params and no row limit, so nothing carries over from
  // the batch.
  one("SELECT 3");
  EXPECT_TRUE(store->calls.back().params.is_null());
  EXPECT_EQ(store->calls.back().max_rows, std::nullopt);
}

TEST_F(SqlRetrieval, LogsTheIgnoredFilterOnlyForOneStatement) {
  vexl_core::LogCapture capture;
  // The filter is logged on presence alone, so an empty group counts as given.
  const vexl_datastore::Filter filter = QueryFilter{};  // an empty group is still a filter
  one("SELECT 1", {.query_filter = filter});
  many({"SELECT 1"}, {.query_filter = filter});
  EXPECT_EQ(debug_lines(capture, "BasicSQLRetriever"),
            std::vector<std::string>{"query_filter is not used in SQL retrieval and will be ignored."});
}

TEST_F(SqlRetrieval, ReturnsPairsOfAListInInputOrder) {
  // The first statement is delayed 30 ms so that it finishes last. Results still follow input
  // order, and `max_in_flight` of 2 shows both statements ran at once.
  store->delay = [](const vexl_datastore::RecordedQuery& call) {
    return std::chrono::milliseconds(call.sql == "SELECT 'slow'" ? 30 : 0);
  };
  const auto results = many({"SELECT 'slow'", "SELECT 'fast'"}, {.return_query = true});
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].query, "SELECT 'slow'");
  // The scripted store puts the executed SQL in the first cell, which ties each frame to its
  // statement.
  EXPECT_EQ(results[0].frame.rows[0][0], "SELECT 'slow'");
  EXPECT_EQ(results[1].query, "SELECT 'fast'");
  EXPECT_EQ(store->max_in_flight, 2U);
}

TEST_F(SqlRetrieval, TheContractsOwnRetrieveReachesTheSameChecksAndOptions) {
  BaseRetriever<SqlResult>& base = retriever;
  EXPECT_THROW(run_fn([&] { return base.retrieve(std::optional<std::string>("  ")); }), RetrievalValueError);
  RetrieveOptions options;
  // Reaches `_sql_options` through the generic options: `max_rows` 3 arrives as a limit, and the
  // string "yes" still turns `return_query` on.
  options.extra = {{"max_rows", 3}, {"return_query", "yes"}};
  const auto result = run_fn([&] { return base.retrieve(std::optional<std::string>("SELECT 1"), options); });
  EXPECT_EQ(result.query, "SELECT 1");
  EXPECT_EQ(store->calls.back().max_rows, 3);
  options.extra = {{"max_rows", "3"}};
  EXPECT_THROW(run_fn([&] { return base.retrieve(std::optional<std::string>("SELECT 1"), options); }),
               RetrievalTypeError);
}

TEST_F(SqlRetrieval, RefusesAnExtraKeywordThatRepeatsAnOption) {
  // Each of the four packed names is refused when it also appears in `extra`.
  for (const char* name : {"return_query", "params", "max_rows", "prompt_kwargs"}) {
    EXPECT_THROW(one("SELECT 1", {.extra = {{name, nullptr}}}), RetrievalTypeError) << name;
  }
}

TEST(SqlRetrieverContract, DefaultsAndTheBaseHook) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  ContractProbe probe(store);
  EXPECT_EQ(probe.data_store(), store);
  EXPECT_EQ(probe.lm_request_processor(), nullptr);
  // By default there is no language-model processor, preprocessing returns the text untouched, and
  // extraction keeps any string as it is, code fences included.
  EXPECT_EQ(probe.preprocess_query_func()("  SELECT 1\n"), "  SELECT 1\n");
  for (const Json& kept : {Json(""), Json("  ```sql\nSELECT 1\n```  ")}) {
    EXPECT_EQ(probe.extract_func()(kept), kept);
  }
  // Arrays, objects and null are not text, so the default extractor refuses them.
  for (const Json& refused : {Json::array({"SELECT 1"}), Json{{"sql", "SELECT 1"}}, Json(nullptr)}) {
    try {
      probe.extract_func()(refused);
      ADD_FAILURE() << refused.dump();
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(),
                "The language model returned an unsupported output. Use a language model that returns text or "
                "structured output and retry.");
    }
  }
  try {
    run_fn([&] { return probe.base_hook(); });
    ADD_FAILURE();
  } catch (const RetrievalNotImplementedError& error) {
    EXPECT_EQ(error.message(), RetrievalNotImplementedError::default_message);
  }

  OwnDefaultExtractor own(store);
  EXPECT_EQ(own.extract_func()(Json::array()), "SELECT 'own'");
  // An `extract_func` passed in the options takes the place of the default extractor.
  ContractProbe given(store, {.extract_func = [](const Json&) { return Json("given"); }});
  EXPECT_EQ(given.extract_func()("x"), "given");
}

TEST(SqlRetrieverContract, UnpacksTheOptionsItPacked) {
  RetrieveOptions options;
  // Unpacking with only `params` present fills defaults for the rest and leaves "other" as the
  // sole extra.
  options.extra = {{"params", {1, 2}}, {"other", true}};
  const SqlRetrieveOptions sql = ContractProbe::_sql_options(options);
  EXPECT_EQ(sql.params, Json::array({1, 2}));
  EXPECT_EQ(sql.return_query, false);
  EXPECT_EQ(sql.max_rows, std::nullopt);
  EXPECT_TRUE(sql.prompt_kwargs.is_null());
  EXPECT_EQ(sql.extra, (Json{{"other", true}}));
}

}  // namespace
}  // namespace vexl_retrieval::retriever
