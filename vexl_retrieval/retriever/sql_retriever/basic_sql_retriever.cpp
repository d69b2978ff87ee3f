/*
 * Runs one SQL text on the store and, while attempts remain, has the request processor rewrite a
 * failing text and then runs the rewrite. The loop makes up to max_retries + 1 attempts. Each
 * failure is logged at debug level and turned into prompt variables. Those variables go to
 * `_repair` from `SqlRetrieverCore`, whose output becomes the next attempt's text. The shared base
 * supplies the store, the preprocessing and the options check.
 */
#include "vexl_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/async.hpp"
#include "vexl_core/imports.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever::sql_retriever {

namespace {

// Reports before the options are checked and the base constructor runs.
BasicSQLRetrieverOptions& reported(BasicSQLRetrieverOptions& options) {
  vexl_core::deprecated(
      "BasicSQLRetriever",
      {.deprecated_in = "0.6.5",
       .removed_in = "0.7.0",
       .details = "Use BasicSQLRetriever from vexl_retrieval.retriever.basic_sql_retriever_v2 instead."});
  return options;
}

}  // namespace

// `reported` runs inside `_base_options`'s argument, so this class's deprecation report comes
// before the options check and before the base's own report. `max_retries_` is read afterwards;
// `_base_options` moves only the two functions out of `options`.
BasicSQLRetriever::BasicSQLRetriever(std::shared_ptr<vexl_datastore::BaseSQLDataStore> sql_data_store,
                                     BasicSQLRetrieverOptions options)
    : BaseSQLRetriever(std::move(sql_data_store), _base_options(reported(options))), max_retries_(options.max_retries) {}

vexl_core::awaitable<SqlResult> BasicSQLRetriever::retrieve(std::string query, SqlRetrieveOptions options) {
  std::string current = std::move(query);
  std::exception_ptr last_error;
  // Example: max_retries 2 gives attempts 0, 1 and 2. A negative value runs none and throws with a
  // null cause.
  for (std::int64_t attempt = 0; attempt <= max_retries_; ++attempt) {
    try {
      const std::string text = preprocess_query_func()(current);
      auto frame = co_await _store(sql_data_store()).query(text);
      std::optional<std::string> ran;
      if (!vexl_model::is_falsy(options.return_query)) ran = std::move(current);
      SqlResult result{std::move(ran), std::move(frame)};
      co_return result;
    } catch (...) {
      // Cancellation leaves at once, so it is neither logged nor repaired.
      vexl_core::rethrow_if_cancellation();
      last_error = std::current_exception();
    }
    const std::string error_message = _error_text(last_error);
    logger().debug("Query execution failed on attempt {}: {}", attempt, error_message);
    // Without a processor, the first error propagates unchanged and unwrapped.
    if (!lm_request_processor()) std::rethrow_exception(last_error);
    // Keyed by the failed text before preprocessing; `update` then lets the prompt_kwargs entries
    // replace these two.
    vexl_inference::PromptVariables variables{{"query", std::move(current)}, {"error_message", error_message}};
    variables.update(_checked_prompt_kwargs(options.prompt_kwargs));
    current = co_await _repair(std::move(variables), last_error);
  }
  // The last attempt's error stays the cause, so the reason is not lost.
  throw RetrievalValueError(
      fmt::format("Failed to retrieve data after {} attempts. Check the SQL query and database connection, then retry.",
                  std::int64_t{max_retries_} + 1),
      last_error);
}

}  // namespace vexl_retrieval::retriever::sql_retriever
