/*
 * Runs one SQL statement with repair by a language model. Each attempt preprocesses the current
 * statement and runs it on the store. A value or runtime error is logged and the statement is
 * rebuilt from the model's reply, up to `max_retries` more times. The rebuilt statement feeds the
 * next attempt, so preprocessing runs again on every repair. Any other exception leaves the loop
 * untouched.
 */
#include "vexl_retrieval/retriever/basic_sql_retriever_v2.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

namespace {

// Counts attempts as `max_retries + 1`: 2 retries gives "after 3 attempts (2 retries)", and -1
// gives "after 0 attempts (-1 retries)".
std::string final_message(std::int64_t max_retries) {
  return fmt::format(
      "Failed to retrieve data after {} attempts ({} retries). Check the SQL query and database connection, then "
      "retry.",
      max_retries + 1, max_retries);
}

}  // namespace

BasicSQLRetriever::BasicSQLRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                                     BasicSQLRetrieverOptions options)
    : BaseSQLRetriever(std::move(data_store), _base_options(options)), max_retries_(options.max_retries) {}

vexl_core::awaitable<SqlResult> BasicSQLRetriever::_retrieve_single(std::optional<std::string> query,
                                                                    RetrieveOptions options) {
  // `retrieve` checked the statement already; the contract's own `retrieve` did not.
  _check_query(query);
  SqlRetrieveOptions sql = _sql_options(std::move(options));
  std::string current = std::move(*query);
  // Attempts run from 0 to `max_retries` inclusive. A negative `max_retries` skips the loop and
  // falls through to the causeless error below.
  for (std::int64_t attempt = 0; attempt <= max_retries_; ++attempt) {
    std::exception_ptr error;
    try {
      std::string text = preprocess_query_func()(current);
      // The store receives the preprocessed text, while `current` keeps the unpreprocessed
      // statement for the repair prompt.
      auto frame = co_await _store(data_store()).query(text, sql.params, sql.max_rows);
      std::optional<std::string> ran;
      if (!vexl_model::is_falsy(sql.return_query)) ran = std::move(text);
      SqlResult result{std::move(ran), std::move(frame)};
      co_return result;
    } catch (const vexl_core::ValueError&) {
      error = std::current_exception();
    } catch (const vexl_core::RuntimeError&) {
      error = std::current_exception();
    }
    _logger().debug("Query execution failed on attempt {}: {}", attempt, _error_text(error));
    // Without a request processor the store's own error propagates unchanged, so no wrapping
    // message is added.
    if (!lm_request_processor()) std::rethrow_exception(error);
    // The last attempt's error becomes the cause and no repair is requested, so the model is
    // called at most `max_retries` times.
    if (attempt == max_retries_) throw RetrievalValueError(final_message(max_retries_), error);
    current = co_await _correct_query_with_lm(std::move(current), error, sql.prompt_kwargs);
  }
  // Reached only when the loop never ran (negative `max_retries`), so no cause is attached.
  throw RetrievalValueError(final_message(max_retries_));
}

vexl_core::awaitable<std::string> BasicSQLRetriever::_correct_query_with_lm(std::string current_query,
                                                                            std::exception_ptr error,
                                                                            nlohmann::ordered_json prompt_kwargs) {
  vexl_inference::PromptVariables variables = _checked_prompt_kwargs(prompt_kwargs);
  // Set after the caller's prompt kwargs, so a caller key named "query" or "error_message" is
  // overwritten.
  variables["query"] = std::move(current_query);
  variables["error_message"] = _error_text(error);
  co_return co_await _repair(std::move(variables), std::move(error));
}

}  // namespace vexl_retrieval::retriever
