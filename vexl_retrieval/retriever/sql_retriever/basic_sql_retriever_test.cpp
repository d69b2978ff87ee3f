/*
 * Checks the deprecated basic retriever against scripted stores and repair models: how many
 * attempts and repairs run, what error reaches the caller, and its cause. Other tests cover which
 * errors get repaired, the text returned with `return_query` and the precedence of prompt
 * variables. They also cover extractor and model failures, a null store, cancellation, and one
 * repair run on a real SQLite file. Each test drives the coroutine to completion through `run_fn`,
 * so failures surface as thrown exceptions.
 */
#include "vexl_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexl_datastore/sqlite_data_store.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/sql_retriever_test_support.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever::sql_retriever {
namespace {

using namespace retriever::testing;
using vexl_datastore::DataStoreErrorKind;
using vexl_datastore::ScriptedSqlDataStore;
using vexl_testing::run_fn;

// Blocks until the coroutine ends; its exception, if any, is rethrown here.
SqlResult retrieve(BasicSQLRetriever& retriever, std::string query, SqlRetrieveOptions options = {}) {
  return run_fn([&] { return retriever.retrieve(std::move(query), std::move(options)); });
}

std::string final_message(int attempts) {
  return "Failed to retrieve data after " + std::to_string(attempts) +
         " attempts. Check the SQL query and database connection, then retry.";
}

// Each row gives max_retries, whether a model is given, the message and cause that reach the
// caller, and the store and model call counts. Row {2, true}: the store fails with "error 1" to
// "error 3", the model is asked 3 times, and the final error names 3 attempts with "error 3" as
// its cause. Row {0, false}: "error 1" itself reaches the caller.
TEST(DeprecatedBasicSQLRetriever, AttemptsRepairsAndTheFinalErrorWithItsCause) {
  // The model is asked once per failed attempt, the last one included.
  const std::vector<AttemptCase> cases = {
      {0, false, "error 1", "<none>", 1, 0},
      {0, true, final_message(1), "error 1", 1, 1},
      {2, true, final_message(3), "error 3", 3, 3},
      {-1, true, final_message(0), "<none>", 0, 0},
  };
  for (const auto& c : cases) {
    const auto store = expect_attempts<BasicSQLRetriever>(c);
    for (const auto& call : store->calls) EXPECT_TRUE(call.sql_only);
  }
}

TEST(DeprecatedBasicSQLRetriever, EveryErrorButCancellationIsRepaired) {
  // A data-store error, a foreign runtime_error and an out_of_range are each repaired once, and
  // the second attempt succeeds.
  for (const auto& error : {vexl_datastore::make_data_store_error(DataStoreErrorKind::TYPE, "params"),
                            std::make_exception_ptr(std::runtime_error("foreign")),
                            std::make_exception_ptr(std::out_of_range("lookup"))}) {
    auto store = std::make_shared<ScriptedSqlDataStore>();
    store->fail_next(1, error);
    RepairModel model;
    BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
    EXPECT_NO_THROW(retrieve(retriever, "SELECT 1")) << message_of(error);
    EXPECT_EQ(model.calls(), 1U);
  }
}

// Trace: "SELECT broken" runs as "SELECT broken LIMIT 5" and fails. The model sees "SELECT
// broken", and its fenced, padded reply is cleaned to "SELECT fixed". That text runs with " LIMIT
// 5" and is returned without it.
TEST(DeprecatedBasicSQLRetriever, ReturnsTheTextBeforePreprocessing) {
  auto store = failing_store(1);
  RepairModel model({ScriptedLMReply::text("  ```sql\nSELECT fixed\n```  ")});
  BasicSQLRetriever retriever(
      store, {.lm_request_processor = model.processor,
              .max_retries = 1,
              .preprocess_query_func = [](const std::string& query) { return query + " LIMIT 5"; }});
  const auto repaired = retrieve(retriever, "SELECT broken", {.return_query = true});
  EXPECT_EQ(repaired.query, "SELECT fixed");
  EXPECT_EQ(statements(*store), (std::vector<std::string>{"SELECT broken LIMIT 5", "SELECT fixed LIMIT 5"}));
  EXPECT_EQ(model.variables(0)["query"], "SELECT broken");

  // The store's one scripted failure is spent, so this first attempt succeeds and the text returns
  // untrimmed.
  const auto first = retrieve(retriever, "  SELECT 1 ", {.return_query = true});
  EXPECT_EQ(first.query, "  SELECT 1 ");
  for (const auto& truth : return_query_truths()) {
    EXPECT_EQ(retrieve(retriever, "SELECT 1", {.return_query = truth.value}).query.has_value(), truth.truthy)
        << truth.value.dump();
  }
}

// "error_message" is replaced by the caller's value, while key order keeps "query" first.
TEST(DeprecatedBasicSQLRetriever, PromptKwargsWinOverTheFixedVariables) {
  auto store = failing_store(1);
  RepairModel model;
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  retrieve(retriever, "SELECT broken", {.prompt_kwargs = {{"error_message", "mine"}, {"schema", "t(a)"}}});
  ASSERT_EQ(model.calls(), 1U);
  EXPECT_EQ(model.variables(0).dump(),
            (Json{{"query", "SELECT broken"}, {"error_message", "mine"}, {"schema", "t(a)"}}).dump());
}

// An array from the extractor ends the call at the first repair despite max_retries 3, with the
// store's "error 1" as cause. The store ran once.
TEST(DeprecatedBasicSQLRetriever, ANonStringExtractionEndsTheCallWithTheStoreErrorAsCause) {
  auto store = failing_store(5);
  RepairModel model;
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor,
                                      .extract_func = [](const Json&) { return Json::array({"SELECT 1"}); },
                                      .max_retries = 3});
  const auto failure = failure_of([&] { retrieve(retriever, "SELECT broken"); });
  EXPECT_EQ(message_of(failure),
            "The extracted SQL is not a string: ['SELECT 1']. Update the extractor to return a string and retry.");
  EXPECT_EQ(cause_of(failure), "error 1");
  EXPECT_EQ(store->calls.size(), 1U);

  // A failing model propagates its own error unwrapped, after one more store call on the same
  // store.
  RepairModel failing_model({ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("model down"))});
  BasicSQLRetriever failing(store, {.lm_request_processor = failing_model.processor, .max_retries = 3});
  EXPECT_EQ(message_of(failure_of([&] { retrieve(failing, "SELECT broken"); })), "model down");
  EXPECT_EQ(store->calls.size(), 2U);
}

// Defaults mean no model and max_retries 0, so the `RetrievalTypeError` from the null store
// reaches the caller as is.
TEST(DeprecatedBasicSQLRetriever, ANullStoreIsAFailedAttemptNotACrash) {
  BasicSQLRetriever retriever(nullptr);
  EXPECT_EQ(message_of(failure_of([&] { retrieve(retriever, "SELECT 1"); })),
            "The retriever has no data store. Pass a data store and retry.");
}

// This retriever never calls `_check_query`, so a blank text reaches the store.
TEST(DeprecatedBasicSQLRetriever, RunsABlankQueryAsGivenAndIgnoresTheEmitter) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  BasicSQLRetriever retriever(store);
  SqlRetrieveOptions options{.event_emitter = std::make_shared<vexl_core::EventEmitter>()};
  retrieve(retriever, "  ", options);
  EXPECT_EQ(statements(*store), std::vector<std::string>{"  "});
}

// The store would take 5 s, and cancellation comes at 20 ms. No repair is asked for, and the store
// ran only once.
TEST(DeprecatedBasicSQLRetriever, CancellationWhileTheStoreRunsIsNotRepaired) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  store->delay = [](const auto&) { return std::chrono::milliseconds(5000); };
  RepairModel model;
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 2});
  const auto outcome = cancelled_after(std::chrono::milliseconds(20), [&] { return retriever.retrieve("SELECT 1"); });
  EXPECT_TRUE(vexl_core::is_cancellation(outcome));
  EXPECT_EQ(model.calls(), 0U);
  EXPECT_EQ(store->calls.size(), 1U);
}

// "SELEC" fails on the real file. The model's reply runs and returns rows by descending id.
TEST(DeprecatedBasicSQLRetrieverOnSqlite, AStatementRepairedByTheModelRunsOnTheFile) {
  ScratchDatabase db(kShopSchema);
  auto store = std::make_shared<vexl_datastore::SqliteDataStore>(db.path);
  RepairModel model({ScriptedLMReply::text("SELECT name FROM item ORDER BY id DESC")});
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  const auto result = retrieve(retriever, "SELEC name FROM item", {.return_query = true});
  EXPECT_EQ(result.query, "SELECT name FROM item ORDER BY id DESC");
  EXPECT_EQ(result.frame.rows,
            (std::vector<Json>{Json::array({"jam"}), Json::array({"cake"}), Json::array({"tea"})}));
}

}  // namespace
}  // namespace vexl_retrieval::retriever::sql_retriever
