/*
 * Exercises the text-to-SQL transformer with scripted writer and repair models whose replies,
 * delays and recorded calls are set per case, and once against a local OpenAI-compatible HTTP
 * server. Most tests are tables: each case builds fresh models and a transformer, runs it, and
 * compares results, exact error messages, causes and debug log lines. The helpers pull out the
 * thrown RetrievalValueError, its vexl_core::Error view and this transformer's debug messages, so
 * those comparisons can be exact.
 */
#include "vexl_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/openai_compatible_lm_invoker.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"
#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs `transform`, expecting a `RetrievalValueError`; returns it.
std::exception_ptr transform_error(BaseQueryTransformer& transformer, Json query) {
  // Only RetrievalValueError is caught, and any other exception escapes and fails the test on its
  // own. A normal return is recorded as a failure and gives null, which callers check with
  // ASSERT_TRUE.
  try {
    transform(transformer, std::move(query));
  } catch (const RetrievalValueError&) {
    return std::current_exception();
  }
  ADD_FAILURE() << "no RetrievalValueError";
  return nullptr;
}

// Gives access to what() and cause(); an exception that is not a vexl_core::Error escapes this
// call.
const vexl_core::Error& error_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vexl_core::Error& e) {
    return e;
  }
}

// Keeps only this transformer's debug messages, in order, so messages from other loggers cannot
// change the comparison.
std::vector<std::string> debug_lines(const vexl_core::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records(vexl_core::LogLevel::debug)) {
    if (record.logger == "TextToSQLQueryTransformer") lines.push_back(record.message);
  }
  return lines;
}

// The validation failure text the cases expect as error_message and as cause.
std::string invalid(const std::string& sql) {
  return "Invalid SQL query generated: " + sql + ". Fix the SQL syntax and retry.";
}

// A repair model that answers each call from its variables.
std::shared_ptr<ScriptedLMInvoker> repairer(std::function<ScriptedLMReply(const vexl_inference::LMCall&)> respond) {
  // Every call, whatever its variables, is answered by `respond`.
  auto model = scripted_model("repairer");
  model->otherwise(std::move(respond));
  return model;
}

TEST(TextToSQLQueryTransformer, TemplatesAreExact) {
  // The line count is the number of newlines plus one, so the 18-line prompt holds 17 newlines.
  auto lines = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n') + 1; };
  // Sizes, line counts and key passages are pinned so that any edit to either prompt, including
  // whitespace, fails here.
  EXPECT_EQ(DEFAULT_SYSTEM_PROMPT.size(), 586u);
  EXPECT_EQ(lines(DEFAULT_SYSTEM_PROMPT), 18);
  EXPECT_EQ(DEFAULT_RETRY_SYSTEM_PROMPT.size(), 1009u);
  EXPECT_EQ(lines(DEFAULT_RETRY_SYSTEM_PROMPT), 24);
  EXPECT_TRUE(DEFAULT_SYSTEM_PROMPT.starts_with("<SYSTEM INSTRUCTION>\nYou are an expert at converting"));
  EXPECT_NE(DEFAULT_SYSTEM_PROMPT.find("\n{query}\n- Schema: Tables, columns, and relationships.\n{schema}\n\n"),
            std::string_view::npos);
  EXPECT_NE(DEFAULT_RETRY_SYSTEM_PROMPT.find("\n{failed_query}\n- Error Message: The specific error returned by the "
                                             "database.\n{error_message}\n"),
            std::string_view::npos);
  EXPECT_TRUE(DEFAULT_RETRY_SYSTEM_PROMPT.ends_with("- A corrected SQL query.\n</SYSTEM INSTRUCTION>"));
}

// Each case builds a transformer from its options under a log capture. It expects either
// acceptance with the right slots or the exact refusal, plus the number of warnings logged.
TEST(TextToSQLQueryTransformer, ConstructorTable) {
  auto model = scripted_model();
  auto processor =
      std::make_shared<vexl_inference::LMRequestProcessor>(vexl_inference::PromptTemplate("Write SQL."), model);
  const std::string combined =
      "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.";
  const std::string needs_retry =
      "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. Provide a "
      "retry language model and retry.";
  const std::string exactly_one =
      "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.";
  struct Case {
    std::string name;
    TextToSQLQueryTransformerOptions options;
    std::string error;  // empty: accepted
    std::size_t warnings = 0;
  };
  // Only the case with two processors logs warnings, one per processor, and refused cases log
  // none. "retry fallbacks only" passes the retry check because max_retries is 0, then fails when
  // the retry slot is built.
  const Case cases[] = {
      {"invoker", {.lm_invoker = model}, ""},
      {"processor with retry invoker", {.lm_request_processor = processor, .retry_lm_invoker = model}, combined},
      {"invoker with retry processor", {.lm_invoker = model, .retry_lm_request_processor = processor}, combined},
      {"processor with fallbacks", {.fallback_lms = {model}, .lm_request_processor = processor}, combined},
      {"retries without retry model", {.lm_invoker = model, .max_retries = 1}, needs_retry},
      {"retries with retry fallbacks only",
       {.lm_invoker = model, .retry_fallback_lms = {model}, .max_retries = 1},
       needs_retry},
      {"retry fallbacks only", {.lm_invoker = model, .retry_fallback_lms = {model}}, exactly_one},
      {"no model", {}, exactly_one},
      {"retry model, no retries", {.lm_invoker = model, .retry_lm_invoker = model}, ""},
      {"both processors",
       {.lm_request_processor = processor, .retry_lm_request_processor = processor, .max_retries = 1},
       "",
       2},
      {"sqlite", {.lm_invoker = model, .dialect = "sqlite"}, ""},
      {"unsupported dialect",
       {.lm_invoker = model, .dialect = "mysql"},
       "The SQL dialect 'mysql' is not supported. Use \"postgres\" or \"sqlite\" and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexl_core::LogCapture capture;
    try {
      TextToSQLQueryTransformer transformer(c.options);
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(transformer.lm_slots().count("default"));
      // A retry slot appears only with a retry invoker or processor, while every accepted case has
      // a default slot.
      EXPECT_EQ(transformer.lm_slots().count("retry"),
                c.options.retry_lm_invoker || c.options.retry_lm_request_processor ? 1u : 0u);
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Warnings are counted for refused cases as well.
    EXPECT_EQ(capture.records(vexl_core::LogLevel::warning).size(), c.warnings);
  }
}

TEST(TextToSQLQueryTransformer, TheModelIsAskedForSqlWithTheDefaultPrompt) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("SELECT 1"));
  TextToSQLQueryTransformer without_retry({.lm_invoker = model});
  transform(without_retry, Json{{"query", "how many"}, {"schema", "CREATE TABLE t (x int)"}});
  // The writer gets a system message with the default prompt filled in and a user message holding
  // the question text alone.
  const auto& messages = model->calls().back().messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_NE(messages[0].content.find("- Query: A natural language question.\nhow many\n- Schema: Tables, columns, "
                                     "and relationships.\nCREATE TABLE t (x int)\n"),
            std::string::npos);
  EXPECT_EQ(messages[1].content, "how many");

  // An invoker's own prompt wins.
  auto prompted = std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{
      .prompt = vexl_inference::PromptTemplate("Own: {query}")});
  prompted->otherwise(ScriptedLMReply::text("SELECT 1"));
  TextToSQLQueryTransformer own({.lm_invoker = prompted});
  transform(own, "q");
  EXPECT_EQ(prompted->calls().back().messages[0].content, "Own: q");
}

// In each case the writer always returns `generated`, and the repairer's replies come from
// `repairs`. A failing case checks the final message, its cause (the last validation error), one
// debug line per failed check numbered from 1, and the number of repair calls.
TEST(TextToSQLQueryTransformer, ValidatesAndRepairsTable) {
  struct Case {
    std::string name;
    int max_retries;
    std::string generated;
    std::vector<ScriptedLMReply> repairs;
    std::optional<std::string> result;  // empty: fails
    std::string error = {};
    std::string cause = {};
    std::size_t repair_calls = 0;
    std::vector<std::string> debug = {};
  };
  // An output with two texts is extracted as a list, which the repair check refuses before
  // validating.
  vexl_inference::LMOutput two_texts;
  two_texts.text = "SELECT 1";
  two_texts.texts = {"SELECT 1", "SELECT 2"};
  const std::string bad = "SELEC nope";
  // In "never fixed" three checks fail and two repairs run, and the fenced repair is logged as
  // "SELEC still", so fences are stripped before the check. "negative retries" fails even on valid
  // SQL, with no check, no debug line and no cause.
  const Case cases[] = {
      {"fenced SQL accepted bare", 2, "  ```sql\nSELECT a FROM t\n```\n", {}, "SELECT a FROM t"},
      {"no retries",
       0,
       bad,
       {},
       std::nullopt,
       "Failed to generate a valid query after 0 retries. Check the language model and the schema, then retry.",
       invalid(bad),
       0,
       {"Query validation failed on attempt 1: " + invalid(bad)}},
      {"never fixed",
       2,
       bad,
       {ScriptedLMReply::text("```sql\nSELEC still\n```"), ScriptedLMReply::text("SELEC again")},
       std::nullopt,
       "Failed to generate a valid query after 2 retries. Check the language model and the schema, then retry.",
       invalid("SELEC again"),
       2,
       {"Query validation failed on attempt 1: " + invalid(bad),
        "Query validation failed on attempt 2: " + invalid("SELEC still"),
        "Query validation failed on attempt 3: " + invalid("SELEC again")}},
      {"repaired on the second try",
       3,
       bad,
       {ScriptedLMReply::text("SELEC still"), ScriptedLMReply::text("```sql\n SELECT 2 \n```")},
       "SELECT 2",
       "",
       "",
       2},
      {"repair gives a list",
       2,
       bad,
       {ScriptedLMReply{.output = two_texts}},
       std::nullopt,
       "The extracted SQL is not a string: ['SELECT 1', 'SELECT 2']. Update the extractor to return a string and "
       "retry.",
       invalid(bad),
       1,
       {"Query validation failed on attempt 1: " + invalid(bad)}},
      {"negative retries",
       -1,
       "SELECT 1",
       {},
       std::nullopt,
       "Failed to generate a valid query after -1 retries. Check the language model and the schema, then retry.",
       "",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = scripted_model("writer");
    model->otherwise(ScriptedLMReply::text(c.generated));
    auto retry = scripted_model("repairer");
    retry->on("", c.repairs);
    TextToSQLQueryTransformer transformer({.lm_invoker = model, .retry_lm_invoker = retry, .max_retries = c.max_retries});
    vexl_core::LogCapture capture;
    if (c.result) {
      EXPECT_EQ(transform(transformer, "question"), Json::array({*c.result}));
    } else {
      // The error is inspected through its vexl_core::Error view so that its cause can be compared
      // by message.
      auto failure = transform_error(transformer, "question");
      ASSERT_TRUE(failure);
      const auto& error = error_of(failure);
      EXPECT_EQ(error.what(), c.error);
      if (c.cause.empty()) {
        EXPECT_FALSE(error.cause());
      } else {
        EXPECT_EQ(message_of<RetrievalValueError>(error.cause()), c.cause);
      }
      EXPECT_EQ(debug_lines(capture), c.debug);
    }
    EXPECT_EQ(retry->calls().size(), c.repair_calls);
    // Every repair goes through the retry slot, never the default one.
    for (const auto& call : retry->calls()) EXPECT_EQ(call.slot, "retry");
  }
}

// Each case checks the exact variables of the single repair call for a given input and
// retry_params.
TEST(TextToSQLQueryTransformer, RepairsGetTheFailedSqlTheErrorAndTheNamedParams) {
  const std::string bad = "SELEC nope";
  struct Case {
    Json input;
    std::vector<std::string> retry_params;
    Json expected_variables;
  };
  const Json dict = {{"query", "q"}, {"schema", "S"}, {"extra", "E"}};
  // The third case names a missing key, which is skipped, and leaves "extra" unnamed, so it is not
  // sent.
  const Case cases[] = {
      {"q", {}, Json{{"failed_query", bad}, {"error_message", invalid(bad)}}},
      {"q", {"query"}, Json{{"failed_query", bad}, {"error_message", invalid(bad)}, {"query", "q"}}},
      {dict,
       {"query", "schema", "missing"},
       Json{{"failed_query", bad}, {"error_message", invalid(bad)}, {"query", "q"}, {"schema", "S"}}},
      // A forwarded entry named like a repair variable replaces it.
      {Json{{"query", "q"}, {"failed_query", "theirs"}},
       {"failed_query"},
       Json{{"failed_query", "theirs"}, {"error_message", invalid(bad)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto model = scripted_model();
    model->otherwise(ScriptedLMReply::text(bad));
    auto retry = repairer([](const vexl_inference::LMCall&) { return ScriptedLMReply::text("SELECT 1"); });
    TextToSQLQueryTransformer transformer(
        {.lm_invoker = model, .retry_lm_invoker = retry, .max_retries = 1, .retry_params = c.retry_params});
    // The repair returns valid SQL, so the result is that one statement after a single repair.
    EXPECT_EQ(transform(transformer, c.input), Json::array({"SELECT 1"}));
    ASSERT_EQ(retry->calls().size(), 1u);
    EXPECT_EQ(retry->calls()[0].variables, c.expected_variables);
  }
  // An unnamed variable of the repair prompt is filled with "".
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text(bad));
  auto retry = repairer([](const vexl_inference::LMCall&) { return ScriptedLMReply::text("SELECT 1"); });
  TextToSQLQueryTransformer transformer({.lm_invoker = model, .retry_lm_invoker = retry, .max_retries = 1});
  transform(transformer, "q");
  const auto& system = retry->calls()[0].messages[0].content;
  EXPECT_NE(system.find("- Failed SQL: The SQL query that produced an error.\n" + bad + "\n"), std::string::npos);
  // With no schema given, the Schema heading is followed by an empty line and then Output.
  EXPECT_NE(system.find("- Schema: Tables, columns, and relationships.\n\n\nOutput:"), std::string::npos);
}

// Writer delays of 40, 20 and 10 ms make generation finish in reverse order, yet repairs run in
// input order.
TEST(TextToSQLQueryTransformer, EachResultIsRepairedInOrderWithItsOwnQuestion) {
  auto model = scripted_model();
  model->on("first", ScriptedLMReply::text("SELEC one", 40ms));
  model->on("skipped", ScriptedLMReply::text("", 20ms));  // extracted as nothing
  model->on("third", ScriptedLMReply::text("SELEC three", 10ms));
  std::vector<std::string> repaired_for;
  auto retry = repairer([&](const vexl_inference::LMCall& call) {
    repaired_for.push_back(call.variables.at("query").get<std::string>());
    return ScriptedLMReply::text("SELECT '" + call.variables.at("query").get<std::string>() + "'");
  });
  TextToSQLQueryTransformer transformer({.lm_invoker = model,
                                         .extract_func = [](const Json& result) -> Json {
                                           if (result == "") return Json::array();
                                           return result;
                                         },
                                         .retry_lm_invoker = retry,
                                         .max_retries = 1,
                                         .retry_params = {"query"}});
  // The third item is an object, and its repair still receives "third" because its statement keeps
  // position 2.
  EXPECT_EQ(transform(transformer, Json::array({"first", "skipped", Json{{"query", "third"}, {"schema", "S"}}})),
            Json::array({"SELECT 'first'", "SELECT 'third'"}));
  EXPECT_EQ(repaired_for, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(model->peak_in_flight(), 3u);  // generated together, repaired one after another
}

// The writer always fails, so under KEEP the questions themselves are validated.
TEST(TextToSQLQueryTransformer, KeepFallsBackToTheQuestionsOnly) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::failure(std::runtime_error("model down")));
  TextToSQLQueryTransformer transformer({.lm_invoker = model, .on_error = ErrorHandling::KEEP});
  const Json dict = {{"query", "SELECT name FROM t"}, {"schema", "CREATE TABLE t (name text)"}};
  EXPECT_EQ(transform(transformer, dict), Json::array({"SELECT name FROM t"}));
  // The object without "query" is dropped, leaving two statements from three items.
  EXPECT_EQ(transform(transformer, Json::array({Json{{"schema", "S"}}, dict, "SELECT 2"})),
            Json::array({"SELECT name FROM t", "SELECT 2"}));
  // A non-string "query" in an object gives nothing at all.
  EXPECT_EQ(transformer._keep_fallback(Json{{"query", 1}, {"schema", "S"}}), Json::array());
  // A question that is not SQL ends in the final error, as a generated text would.
  auto failure = transform_error(transformer, "how many rows?");
  // The cause is the validation error for the question text itself.
  EXPECT_EQ(message_of<RetrievalValueError>(error_of(failure).cause()), invalid("how many rows?"));

  transformer.on_error = ErrorHandling::EMPTY;
  // Under EMPTY the failed generation gives no statements, and transform_str turns that into null.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str(dict)), nullptr);
}

TEST(TextToSQLQueryTransformer, TransformStrGivesTheFirstValidatedSql) {
  auto model = scripted_model();
  model->on("a", ScriptedLMReply::text("```sql\nSELECT 'a'\n```")).on("b", ScriptedLMReply::text("SELECT 'b'"));
  TextToSQLQueryTransformer transformer({.lm_invoker = model});
  // Only the first statement is returned, with its fences stripped.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str(Json::array({"a", "b"}))), "SELECT 'a'");
}

TEST(TextToSQLQueryTransformer, SqliteDialect) {
  // The :: cast parses as postgres but not as sqlite, so only the sqlite transformer asks for a
  // repair.
  const std::string postgres_only = "SELECT 1::int";
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text(postgres_only));
  auto retry = repairer([](const vexl_inference::LMCall&) { return ScriptedLMReply::text("SELECT CAST(1 AS INTEGER)"); });
  TextToSQLQueryTransformer sqlite({.lm_invoker = model, .dialect = "sqlite", .retry_lm_invoker = retry, .max_retries = 1});
  EXPECT_EQ(transform(sqlite, "q"), Json::array({"SELECT CAST(1 AS INTEGER)"}));
  EXPECT_EQ(retry->calls().size(), 1u);
  TextToSQLQueryTransformer postgres({.lm_invoker = model});
  EXPECT_EQ(transform(postgres, "q"), Json::array({postgres_only}));
}

TEST(TextToSQLQueryTransformer, RepairErrorsPropagateUnchanged) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("SELEC bad"));
  auto retry = repairer([](const vexl_inference::LMCall&) {
    return ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("repair down"));
  });
  // KEEP covers only the first generation, so a failing repair call escapes as its own error type
  // after one call.
  TextToSQLQueryTransformer transformer(
      {.lm_invoker = model, .retry_lm_invoker = retry, .max_retries = 2, .on_error = ErrorHandling::KEEP});
  EXPECT_THROW(transform(transformer, "q"), vexl_inference::InvokerRuntimeError);
  EXPECT_EQ(retry->calls().size(), 1u);
}

TEST(TextToSQLQueryTransformer, CancellingDuringARepairPropagates) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("SELEC bad"));
  // The repair answers only after 10 s, so cancelling at 30 ms interrupts the first repair call.
  auto retry = repairer([](const vexl_inference::LMCall&) { return ScriptedLMReply::text("SELECT 1", 10s); });
  TextToSQLQueryTransformer transformer(
      {.lm_invoker = model, .retry_lm_invoker = retry, .max_retries = 2, .on_error = ErrorHandling::KEEP});
  const auto start = std::chrono::steady_clock::now();
  auto failure = cancel_after([&] { return transformer.transform("q"); }, 30ms);
  // The cancellation escapes as such, well before the reply would arrive, and no second repair
  // follows.
  EXPECT_TRUE(vexl_core::is_cancellation(failure));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(retry->calls().size(), 1u);
}

TEST(TextToSQLQueryTransformer, RepairsThroughAnOpenAICompatibleServer) {
  auto& server = vexl_testing::HttpServer::shared().reset();
  // The server tells a repair from a first request by the retry prompt's text and answers each
  // with fenced SQL.
  server.on("/sql/chat/completions", vexl_testing::openai::chat_completions([](const Json& request) {
              const auto& system = request.at("messages").at(0).at("content").get_ref<const std::string&>();
              if (system.find("fixing SQL queries") != std::string::npos) {
                return std::vector<std::string>{"```sql\nSELECT count(*) FROM orders\n```"};
              }
              return std::vector<std::string>{"```sql\nSELEC count(*) FROM orders\n```"};
            }));
  auto chat = std::make_shared<vexl_inference::OpenAICompatibleLMInvoker>(
      vexl_inference::OpenAICompatibleLMInvokerOptions{.base_url = server.url("/sql"), .model = "sql-writer"});
  // One invoker serves both slots; only the prompt each slot sends differs.
  TextToSQLQueryTransformer transformer({.lm_invoker = chat, .retry_lm_invoker = chat, .max_retries = 1});
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("How many orders?")), "SELECT count(*) FROM orders");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is the repair and carries the failed SQL followed by the validation error.
  const auto repair = requests[1].json();
  EXPECT_NE(repair.at("messages").at(0).at("content").get<std::string>().find(
                "SELEC count(*) FROM orders\n- Error Message: The specific error returned by the database.\nInvalid SQL "
                "query generated: SELEC count(*) FROM orders."),
            std::string::npos);
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
