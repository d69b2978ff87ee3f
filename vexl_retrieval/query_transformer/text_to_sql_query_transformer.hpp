#pragma once
// Turns natural-language questions into SQL with a language model, then
// checks each statement and has a second model slot repair it when it does
// not pass, up to `max_retries` times.
//
// "Valid" here means one statement that parses in `dialect` ("postgres" or
// "sqlite"): nothing is run, and tables and columns are not looked up.
// Running the SQL is the SQL store's job, read-only there.
//
//   TextToSQLQueryTransformer to_sql({.lm_invoker = writer, .retry_lm_invoker = fixer, .max_retries = 2});
//   nlohmann::ordered_json question = {{"query", "orders per month"}, {"schema", schema}};
//   nlohmann::ordered_json sql = co_await to_sql.transform_str(std::move(question));
//
// The model's prompts are `DEFAULT_SYSTEM_PROMPT` (slot "default", variables
// "query" and "schema") and `DEFAULT_RETRY_SYSTEM_PROMPT` (slot "retry",
// also "failed_query" and "error_message"), unless an invoker carries a
// prompt of its own. A string question fills only "query"; pass an object to
// fill "schema" too, and name in `retry_params` the entries a repair gets.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_retrieval/query_transformer/one_to_one_query_transformer.hpp"

namespace vexl_retrieval::query_transformer {

inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at converting natural language queries into optimized SQL queries based on a given database "
    "schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the input query to understand the intent.\n"
    "2. Use the schema to identify correct tables, columns, and relationships.\n"
    "3. Generate valid, optimized SQL adhering to standard syntax.\n"
    "4. Address ambiguities by noting assumptions or clarifications.\n"
    "\n"
    "Input:\n"
    "- Query: A natural language question.\n"
    "{query}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- The SQL query, formatted and efficient.\n"
    "</SYSTEM INSTRUCTION>";

inline constexpr std::string_view DEFAULT_RETRY_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at debugging and fixing SQL queries based on error messages and database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Carefully analyze the SQL error message to understand the specific issue.\n"
    "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical "
    "problems.\n"
    "3. Use the schema to verify correct table names, column names, and relationships.\n"
    "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query intent.\n"
    "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.\n"
    "6. Do not output anything other than the corrected SQL query.\n"
    "\n"
    "Input:\n"
    "- Original Query: The natural language question that was being converted to SQL.\n"
    "{query}\n"
    "- Failed SQL: The SQL query that produced an error.\n"
    "{failed_query}\n"
    "- Error Message: The specific error returned by the database.\n"
    "{error_message}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- A corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

struct TextToSQLQueryTransformerOptions {
  // The model that writes the SQL, and its fallbacks.
  vexl_inference::LMInvokerPtr lm_invoker = nullptr;
  std::vector<vexl_inference::LMInvokerPtr> fallback_lms = {};
  // Deprecated: a prompt-and-model bundle instead of `lm_invoker`.
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  ExtractFunc extract_func = {};
  std::string dialect = "postgres";
  // The model that repairs SQL that does not parse, and its fallbacks.
  vexl_inference::LMInvokerPtr retry_lm_invoker = nullptr;
  std::vector<vexl_inference::LMInvokerPtr> retry_fallback_lms = {};
  // Deprecated: a prompt-and-model bundle instead of `retry_lm_invoker`.
  std::shared_ptr<vexl_inference::LMRequestProcessor> retry_lm_request_processor = nullptr;
  // Empty means the instance's default extractor.
  ExtractFunc retry_extract_func = {};
  // Repairs per generated statement.
  int max_retries = 0;
  // The question's prompt variables passed on to a repair.
  std::vector<std::string> retry_params = {};
  // Applies to the first generation only.
  ErrorHandling on_error = ErrorHandling::RAISE;
};

class TextToSQLQueryTransformer : public OneToOneQueryTransformer {
 public:
  // Raises `RetrievalValueError` when the request-processor and invoker forms
  // are mixed, when `max_retries` > 0 has no retry model, when a model's
  // inputs are not exactly one of the two forms, and for a dialect the SQL
  // check does not know.
  explicit TextToSQLQueryTransformer(TextToSQLQueryTransformerOptions options);

  // The validated SQL of each generated statement, in input order. A
  // statement that still fails after the last repair raises
  // `RetrievalValueError`, the last validation error as its cause; failures
  // of a repair call propagate unchanged.
  vexl_core::awaitable<nlohmann::ordered_json> transform(Queries query) override;

  // Under KEEP, the questions alone: an object gives its "query" entry, never
  // its schema or other variables.
  nlohmann::ordered_json _keep_fallback(const Queries& query) const override;

  int max_retries() const noexcept { return max_retries_; }
  const std::string& dialect() const noexcept { return dialect_; }
  const std::vector<std::string>& retry_params() const noexcept { return retry_params_; }

 protected:
  // `sql_query` cleaned and checked, repaired by the retry slot while it
  // fails; `query` is the input it was generated from.
  vexl_core::awaitable<std::string> _validate_with_retry(std::string sql_query, nlohmann::ordered_json query);

 private:
  std::vector<Generated> keep_questions(const Queries& query) const;
  nlohmann::ordered_json retry_extract(const nlohmann::ordered_json& result) const;

  int max_retries_;
  std::string dialect_;
  ExtractFunc retry_extract_func_;
  std::vector<std::string> retry_params_;
};

}  // namespace vexl_retrieval::query_transformer
