/*
 * Tests of the repairing SQL retriever against a scripted store and a scripted model. They pin how
 * `max_retries` controls attempts, model calls and the final message. They also check which errors
 * trigger a repair and how prompt variables are merged. Preprocessing, cancellation and concurrent
 * lists are covered, and two SQLite cases run end to end on a scratch file. Most cases use
 * `failing_store`, `RepairModel` and `failure_of` from the shared SQL test support.
 */
#include "vexl_retrieval/retriever/basic_sql_retriever_v2.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/sqlite_data_store.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/sql_retriever_test_support.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using namespace testing;
using vexl_datastore::DataStoreErrorKind;
using vexl_datastore::ScriptedSqlDataStore;
using vexl_testing::run_fn;

// Drives the retrieve coroutine to completion and hands back its result or rethrows its error.
SqlResult retrieve(BasicSQLRetriever& retriever, std::string query, SqlRetrieveOptions options = {}) {
  return run_fn([&] { return retriever.retrieve(std::move(query), std::move(options)); });
}

// Spells out the retriever's final message so the tests compare exact text, negative counts
// included.
std::string final_message(int attempts, int retries) {
  return "Failed to retrieve data after " + std::to_string(attempts) + " attempts (" + std::to_string(retries) +
         " retries). Check the SQL query and database connection, then retry.";
}

TEST(BasicSQLRetriever, AttemptsModelCallsAndTheFinalErrorFollowMaxRetries) {
  // A `max_retries` of -1 or -3 yields zero store calls and a final message counting `max_retries
  // + 1` attempts. -3 is accepted without a model because the constructor only refuses values
  // above 0.
  const std::vector<AttemptCase> cases = {
      {0, false, "error 1", "<none>", 1, 0},
      {0, true, final_message(1, 0), "error 1", 1, 0},
      {2, true, final_message(3, 2), "error 3", 3, 2},
      {-1, true, final_message(0, -1), "<none>", 0, 0},
      {-3, false, final_message(-2, -3), "<none>", 0, 0},
  };
  for (const auto& c : cases) {
    const auto store = expect_attempts<BasicSQLRetriever>(c);
    for (const auto& call : store->calls) EXPECT_FALSE(call.sql_only);
  }
  try {
    // `max_retries` 1 with no request processor is refused at construction.
    BasicSQLRetriever refused(std::make_shared<ScriptedSqlDataStore>(), {.max_retries = 1});
    ADD_FAILURE();
  } catch (const RetrievalValueError& error) {
    EXPECT_EQ(error.message(),
              "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 "
              "and retry.");
  }
}

TEST(BasicSQLRetriever, RepairsOnlyValueAndRuntimeErrors) {
  struct Case {
    std::exception_ptr error;
    bool repaired;
  };
  // NotSupportedException and RetrievalValueError are repaired like the store's value and runtime
  // errors. A TYPE store error and a plain std::runtime_error are not, so they end the call on the
  // first attempt.
  const std::vector<Case> cases = {
      {vexl_datastore::make_data_store_error(DataStoreErrorKind::VALUE, "bad"), true},
      {vexl_datastore::make_data_store_error(DataStoreErrorKind::RUNTIME, "budget"), true},
      {std::make_exception_ptr(vexl_datastore::NotSupportedException("SQL query", "X")), true},
      {std::make_exception_ptr(RetrievalValueError("refused")), true},
      {vexl_datastore::make_data_store_error(DataStoreErrorKind::TYPE, "params"), false},
      {std::make_exception_ptr(std::runtime_error("foreign")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(message_of(c.error));
    vexl_core::LogCapture capture;
    auto store = std::make_shared<ScriptedSqlDataStore>();
    // Only the first store call fails, so a repaired case succeeds on the second call with no
    // error left.
    store->fail_next(1, c.error);
    RepairModel model;
    BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 3});
    const auto failure = failure_of([&] { retrieve(retriever, "SELECT 1"); });
    EXPECT_EQ(model.calls(), c.repaired ? 1U : 0U);
    EXPECT_EQ(store->calls.size(), c.repaired ? 2U : 1U);
    EXPECT_EQ(failure == nullptr, c.repaired);
    if (!c.repaired) {
      // An unrepaired error reaches the caller with its own message, not the retriever's final
      // one.
      EXPECT_EQ(message_of(failure), message_of(c.error));
    }
    // The debug line is written only after a caught value or runtime error, so unrepaired errors
    // log nothing.
    EXPECT_EQ(debug_lines(capture, "BasicSQLRetriever").size(), c.repaired ? 1U : 0U);
  }
}

TEST(BasicSQLRetriever, ANullStoreIsATypeErrorNotACrash) {
  RepairModel model;
  // A null store is accepted at construction and surfaces as RetrievalTypeError at retrieve time,
  // before any model call.
  BasicSQLRetriever retriever(nullptr, {.lm_request_processor = model.processor, .max_retries = 1});
  EXPECT_THROW(retrieve(retriever, "SELECT 1"), RetrievalTypeError);
  EXPECT_EQ(model.calls(), 0U);
}

TEST(BasicSQLRetriever, ReturnsTheTextThatRanAfterPreprocessingAndRepair) {
  auto store = failing_store(1);
  // Surrounding blank lines, spaces and the sql fence are stripped, leaving "SELECT fixed".
  RepairModel model({ScriptedLMReply::text("\n\n  ```sql\nSELECT fixed\n```  \n")});
  BasicSQLRetriever retriever(
      store, {.lm_request_processor = model.processor,
              .max_retries = 1,
              .preprocess_query_func = [](const std::string& query) { return query + " LIMIT 5"; }});
  const auto result = retrieve(retriever, "SELECT broken", {.return_query = true});
  // Preprocessing is applied on each attempt, the repair included.
  EXPECT_EQ(statements(*store), (std::vector<std::string>{"SELECT broken LIMIT 5", "SELECT fixed LIMIT 5"}));
  EXPECT_EQ(model.variables(0)["query"], "SELECT broken");  // before preprocessing
  EXPECT_EQ(result.query, "SELECT fixed LIMIT 5");
  // The scripted store answers with the statement it received, so this checks the frame is passed
  // through untouched.
  EXPECT_EQ(result.frame.rows[0][0], "SELECT fixed LIMIT 5");  // the store's table, unchanged
}

TEST(BasicSQLRetriever, ReadsReturnQueryAsPythonWould) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  BasicSQLRetriever retriever(store);
  for (const auto& truth : return_query_truths()) {
    // Truthiness follows Python rules from `return_query_truths`, so values such as empty
    // containers count as false.
    const auto result = retrieve(retriever, "SELECT 1", {.return_query = truth.value});
    EXPECT_EQ(result.query.has_value(), truth.truthy) << truth.value.dump();
  }
}

TEST(BasicSQLRetriever, TheFailedStatementAndErrorWinOverPromptKwargs) {
  struct Case {
    Json prompt_kwargs;
    Json expected;
  };
  const std::vector<Case> cases = {
      {nullptr, {{"query", "SELECT broken"}, {"error_message", "error 1"}}},
      {Json::object(), {{"query", "SELECT broken"}, {"error_message", "error 1"}}},
      {{{"error_message", "mine"}, {"schema", "t(a)"}, {"query", "mine"}},
       {{"error_message", "error 1"}, {"schema", "t(a)"}, {"query", "SELECT broken"}}},
  };
  for (const auto& c : cases) {
    auto store = failing_store(1);
    RepairModel model;
    BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
    retrieve(retriever, "SELECT broken", {.prompt_kwargs = c.prompt_kwargs, .extra = {{"secret", "x"}}});
    ASSERT_EQ(model.calls(), 1U);
    EXPECT_EQ(model.variables(0).dump(), c.expected.dump());
  }
  auto store = failing_store(1);
  RepairModel model;
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  // A string is not usable as prompt kwargs and fails as a type error.
  EXPECT_THROW(retrieve(retriever, "SELECT broken", {.prompt_kwargs = "schema"}), RetrievalTypeError);
}

TEST(BasicSQLRetriever, FailuresOfTheRepairEndTheCallAtOnce) {
  struct Case {
    std::string name;
    ScriptedLMReply reply;
    SqlExtractFunc extract_func;
    std::string message;
    std::string cause;
  };
  // A failing model and an unsupported structured reply surface with no cause. A non-string
  // extraction keeps the store's first error as its cause.
  const std::vector<Case> cases = {
      {"model fails", ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("model down")), {}, "model down",
       "<none>"},
      {"structured output, default extractor", ScriptedLMReply::structured({{"sql", "SELECT 1"}}), {},
       "The language model returned an unsupported output. Use a language model that returns text or structured "
       "output and retry.",
       "<none>"},
      {"extractor gives a list", ScriptedLMReply::text("SELECT 1"),
       [](const Json&) { return Json::array({"SELECT 1", "SELECT 2"}); },
       "The extracted SQL is not a string: ['SELECT 1', 'SELECT 2']. Update the extractor to return a string and "
       "retry.",
       "error 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store would fail five times, but only one call happens because the failed repair stops
    // the loop.
    auto store = failing_store(5);
    RepairModel model({c.reply});
    BasicSQLRetriever retriever(
        store, {.lm_request_processor = model.processor, .extract_func = c.extract_func, .max_retries = 3});
    const auto failure = failure_of([&] { retrieve(retriever, "SELECT broken"); });
    EXPECT_EQ(message_of(failure), c.message);
    EXPECT_EQ(cause_of(failure), c.cause);
    EXPECT_EQ(store->calls.size(), 1U);
  }
}

TEST(BasicSQLRetriever, APreprocessorValueErrorIsRepairedLikeAFailingStatement) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  RepairModel model({ScriptedLMReply::text("SELECT fine")});
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor,
                                      .max_retries = 1,
                                      .preprocess_query_func = [](const std::string& query) {
                                        if (query.find("DROP") != std::string::npos) {
                                          // A value error thrown by the preprocessor is caught
                                          // inside the attempt, so it is repaired like a store
                                          // error.
                                          throw RetrievalValueError("no DROP here");
                                        }
                                        return query;
                                      }});
  const auto result = retrieve(retriever, "DROP TABLE t", {.return_query = true});
  EXPECT_EQ(result.query, "SELECT fine");
  EXPECT_EQ(model.variables(0)["error_message"], "no DROP here");
  // The rejected DROP never reached the store; only the repaired statement ran.
  EXPECT_EQ(statements(*store), std::vector<std::string>{"SELECT fine"});
}

TEST(BasicSQLRetriever, CancellationWhileTheStoreRunsIsNotRepaired) {
  vexl_core::LogCapture capture;
  auto store = std::make_shared<ScriptedSqlDataStore>();
  // Each store call would take 5 seconds, so finishing well under 4 shows cancellation interrupted
  // it instead of waiting.
  store->delay = [](const auto&) { return std::chrono::milliseconds(5000); };
  RepairModel model;
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 2});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = cancelled_after(std::chrono::milliseconds(20), [&] { return retriever.retrieve("SELECT 1"); });
  EXPECT_TRUE(vexl_core::is_cancellation(outcome));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // Cancellation is neither caught as a repairable error nor logged.
  EXPECT_EQ(model.calls(), 0U);
  EXPECT_EQ(store->calls.size(), 1U);
  EXPECT_TRUE(debug_lines(capture, "BasicSQLRetriever").empty());
}

TEST(BasicSQLRetriever, StatementsOfAListRepairApartAndKeepTheirOrder) {
  auto store = std::make_shared<ScriptedSqlDataStore>();
  // Fails only statements containing "broken", so just the first list entry needs repair.
  store->fail_if = [](const vexl_datastore::RecordedQuery& call) {
    return call.sql.find("broken") != std::string::npos
               ? vexl_datastore::make_data_store_error(DataStoreErrorKind::VALUE, "no such column")
               : nullptr;
  };
  // The short delay lets the two calls overlap, which `max_in_flight` then records as 2.
  store->delay = [](const auto&) { return std::chrono::milliseconds(5); };
  RepairModel model;
  model.invoker->on("SELECT broken", ScriptedLMReply::text("SELECT mended"));
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  std::vector<std::string> queries{"SELECT broken", "SELECT fine"};
  SqlRetrieveOptions options{.return_query = true};
  const auto results = run_fn([&] { return retriever.retrieve(std::move(queries), std::move(options)); });
  ASSERT_EQ(results.size(), 2U);
  // Results stay in input order even though only the first was repaired.
  EXPECT_EQ(results[0].query, "SELECT mended");
  EXPECT_EQ(results[1].query, "SELECT fine");
  EXPECT_EQ(store->max_in_flight, 2U);
}

// ---- end to end on a SQLite file

TEST(BasicSQLRetrieverOnSqlite, AStatementRepairedByTheModelRunsWithItsParameters) {
  ScratchDatabase db(kShopSchema);
  auto store = std::make_shared<vexl_datastore::SqliteDataStore>(db.path);
  // The repair keeps the named `:id` parameter, which SQLite binds from `params`.
  RepairModel model({ScriptedLMReply::text("```sql\nSELECT name FROM item WHERE id >= :id ORDER BY id\n```")});
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  const auto result = retrieve(retriever, "SELECT nme FROM item WHERE id >= :id",
                               {.return_query = true, .params = {{"id", 2}}, .max_rows = 1});
  EXPECT_EQ(result.query, "SELECT name FROM item WHERE id >= :id ORDER BY id");
  EXPECT_EQ(result.frame.columns, std::vector<std::string>{"name"});
  EXPECT_EQ(result.frame.rows, std::vector<Json>{Json::array({"cake"})});
  ASSERT_EQ(model.calls(), 1U);
  EXPECT_NE(model.variables(0)["error_message"].get<std::string>().find("nme"), std::string::npos);
}

TEST(BasicSQLRetrieverOnSqlite, AWritingRepairIsRefusedAndTheFileStaysIntact) {
  ScratchDatabase db(kShopSchema);
  auto store = std::make_shared<vexl_datastore::SqliteDataStore>(db.path);
  RepairModel model({ScriptedLMReply::text("DROP TABLE item")});
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  try {
    retrieve(retriever, "SELECT nme FROM item");
    ADD_FAILURE();
  } catch (const RetrievalValueError& error) {
    // Two attempts with one retry, both failing: the misspelling, then the refused DROP.
    EXPECT_EQ(error.message(), final_message(2, 1));
    EXPECT_THROW(std::rethrow_exception(error.cause()), vexl_datastore::DataStoreValueError);
  }
  BasicSQLRetriever reader(store);
  // A fresh retriever without repair confirms the item table still holds its 3 rows.
  EXPECT_EQ(retrieve(reader, "SELECT count(*) AS n FROM item").frame.rows, std::vector<Json>{Json::array({3})});
}

}  // namespace
}  // namespace vexl_retrieval::retriever
