#pragma once
// The older SQL retriever: runs one SQL text on a SQL store and returns the
// store's table; a text that fails is repaired by a language model and run
// again, up to `max_retries` times. New code uses `BasicSQLRetriever` of
// basic_sql_retriever_v2.hpp.
//
//   auto fixer = std::make_shared<LMRequestProcessor>(PromptTemplate(std::string(DEFAULT_RETRYER_SYSTEM_PROMPT)), model);
//   BasicSQLRetriever retriever(store, {.lm_request_processor = fixer, .max_retries = 1});
//   SqlResult result = co_await retriever.retrieve(sql);
//
// Any error but cancellation counts as a failed attempt. A repair's prompt
// variables are "query" (the failed text before preprocessing) and
// "error_message" (the error's text), then `prompt_kwargs`, whose entries
// win. With `return_query`, the result carries the text before
// preprocessing. When every attempt failed, `RetrievalValueError` says how
// many ran and keeps the last attempt's error as its cause.

#include <memory>
#include <string>
#include <string_view>

#include "vexl_core/logging.hpp"
#include "vexl_retrieval/retriever/sql_retriever/sql_retriever.hpp"

namespace vexl_retrieval::retriever::sql_retriever {

// A system prompt for the repair model, with the placeholders {query} and
// {error_message}.
inline constexpr std::string_view DEFAULT_RETRYER_SYSTEM_PROMPT =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the query and error message to identify issues.\n"
    "2. Correct syntax, references, and logic while optimizing the query.\n"
    "3. Provide assumptions if context is missing.\n"
    "4. Ensure the corrected query resolves the error.\n"
    "\n"
    "Input:\n"
    "- Query: {query}\n"
    "- Error Message: {error_message}\n"
    "\n"
    "Output:\n"
    "- Corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

using retriever::BasicSQLRetrieverOptions;

class BasicSQLRetriever : public BaseSQLRetriever {
 public:
  // Raises `RetrievalValueError` when `max_retries` is above 0 without a
  // request processor.
  explicit BasicSQLRetriever(std::shared_ptr<vexl_datastore::BaseSQLDataStore> sql_data_store,
                             BasicSQLRetrieverOptions options = {});

  using BaseSQLRetriever::retrieve;
  // `query` runs as given: it is not checked.
  vexl_core::awaitable<SqlResult> retrieve(std::string query, SqlRetrieveOptions options) override;

  int max_retries() const noexcept { return max_retries_; }
  const vexl_core::Logger& logger() const { return _logger(); }

 private:
  int max_retries_;
};

}  // namespace vexl_retrieval::retriever::sql_retriever
