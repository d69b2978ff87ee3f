/*
 * Tests the deprecated base retriever's contract: it is abstract and a Component, its own
 * `retrieve` body checks the query and then refuses, and its defaults are the identity
 * preprocessor and the string-only extractor. It also checks the deprecation warnings that
 * construction logs, for the base alone and for `BasicSQLRetriever` with its base, and that the
 * package header offers the basic retriever and its default repair prompt.
 */
#include "vexl_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/sql_retriever.hpp"
#include "vexl_retrieval/retriever/sql_retriever_test_support.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever::sql_retriever {
namespace {

using namespace retriever::testing;
using vexl_datastore::ScriptedSqlDataStore;
using vexl_testing::run_fn;

static_assert(std::is_abstract_v<BaseSQLRetriever>);
static_assert(std::is_base_of_v<vexl_core::Component, BaseSQLRetriever>);

// Delegates to the base's own body, as a subclass may.
class Delegating : public BaseSQLRetriever {
 public:
  // Passes store and options straight to the protected base constructor.
  explicit Delegating(std::shared_ptr<vexl_datastore::BaseSQLDataStore> store, BaseSQLRetrieverOptions options = {})
      : BaseSQLRetriever(std::move(store), std::move(options)) {}
  using BaseSQLRetriever::retrieve;
  // Calls the base body explicitly, bypassing the pure-virtual dispatch.
  vexl_core::awaitable<SqlResult> retrieve(std::string query, SqlRetrieveOptions options) override {
    return BaseSQLRetriever::retrieve(std::move(query), std::move(options));
  }
};

// Messages of the captured warning-level records, in order.
std::vector<std::string> warnings(const vexl_core::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records(vexl_core::LogLevel::warning)) out.push_back(record.message);
  return out;
}

// Empty, space-only and newline-tab texts each raise the blank-query error. A valid text with
// options then hits the not-implemented error.
TEST(DeprecatedSqlRetrieverContract, TheBaseBodyChecksTheQueryThenRefusesToRun) {
  Delegating retriever(std::make_shared<ScriptedSqlDataStore>());
  for (const std::string query : {"", "   ", "\n\t"}) {
    try {
      run_fn([&] { return retriever.retrieve(query); });
      ADD_FAILURE() << query;
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), "The input query is empty or not a string. Pass a non-empty string and retry.");
    }
  }
  SqlRetrieveOptions options{.prompt_kwargs = {{"a", 1}}, .return_query = true};
  try {
    run_fn([&] { return retriever.retrieve("SELECT 1", options); });
    ADD_FAILURE();
  } catch (const RetrievalNotImplementedError& error) {
    EXPECT_EQ(error.message(), RetrievalNotImplementedError::default_message);
  }
}

// One warning is logged for one construction. The default extractor passes "" through and rejects
// an array.
TEST(DeprecatedSqlRetrieverContract, DefaultsAndTheDeprecationReport) {
  vexl_core::LogCapture capture;
  auto store = std::make_shared<ScriptedSqlDataStore>();
  Delegating retriever(store);
  EXPECT_EQ(retriever.sql_data_store(), store);
  EXPECT_EQ(retriever.lm_request_processor(), nullptr);
  EXPECT_EQ(retriever.preprocess_query_func()(" x "), " x ");
  EXPECT_EQ(retriever.extract_func()(""), "");
  EXPECT_THROW(retriever.extract_func()(Json::array({"SELECT 1"})), RetrievalValueError);
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"BaseSQLRetriever is deprecated since 0.6.5 and will be removed in 0.7.0. Use "
                                     "BaseSQLRetriever from vexl_retrieval.retriever.sql_retriever_v2 instead."});
}

// Each construction logs two warnings, the class's first. With max_retries 1 and no model, only
// the class's warning appears, because `_base_options` throws before the base constructor runs.
TEST(DeprecatedBasicSQLRetriever, EachConstructionReportsForTheClassAndItsBase) {
  vexl_core::LogCapture capture;
  auto store = std::make_shared<ScriptedSqlDataStore>();
  BasicSQLRetriever first(store);
  BasicSQLRetriever second(store);
  const std::string basic =
      "BasicSQLRetriever is deprecated since 0.6.5 and will be removed in 0.7.0. Use BasicSQLRetriever from "
      "vexl_retrieval.retriever.basic_sql_retriever_v2 instead.";
  const std::string base =
      "BaseSQLRetriever is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever from "
      "vexl_retrieval.retriever.sql_retriever_v2 instead.";
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{basic, base, basic, base}));
  capture.clear();
  EXPECT_THROW(BasicSQLRetriever(store, {.max_retries = 1}), RetrievalValueError);
  EXPECT_EQ(warnings(capture), std::vector<std::string>{basic});  // refused before the base ran
}

// The default prompt's placeholders, in order of appearance.
TEST(DeprecatedBasicSQLRetriever, ThePackageHeadersOfferIt) {
  static_assert(std::is_base_of_v<BaseSQLRetriever, BasicSQLRetriever>);
  EXPECT_EQ(DEFAULT_RETRYER_SYSTEM_PROMPT.size(), 457U);
  EXPECT_EQ(vexl_inference::TemplateText(std::string(DEFAULT_RETRYER_SYSTEM_PROMPT)).variables(),
            (std::vector<std::string>{"query", "error_message"}));
}

}  // namespace
}  // namespace vexl_retrieval::retriever::sql_retriever
