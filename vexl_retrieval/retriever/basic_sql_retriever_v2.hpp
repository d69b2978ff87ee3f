#pragma once
// Runs SQL statements on a data store; a statement the store rejects with a
// value or runtime error is repaired by a language model and run again, up
// to `max_retries` times.
//
//   auto fixer = std::make_shared<LMRequestProcessor>(PromptTemplate(system, "{query}\n{error_message}"), model);
//   BasicSQLRetriever retriever(store, {.lm_request_processor = fixer, .max_retries = 2});
//   SqlResult result = co_await retriever.retrieve(sql);
//
// A repair's prompt variables are `prompt_kwargs`, then "query" (the failed
// statement before preprocessing) and "error_message" (the store's error
// text), which always win. Other errors (type errors, cancellation) end the
// call at once. When the last attempt fails, `RetrievalValueError` says how
// many ran and keeps that attempt's error as its cause.

#include <memory>
#include <optional>
#include <string>

#include "vexl_retrieval/retriever/sql_retriever_v2.hpp"

namespace vexl_retrieval::retriever {

class BasicSQLRetriever : public BaseSQLRetriever {
 public:
  // Raises `RetrievalValueError` when `max_retries` is above 0 without a
  // request processor.
  explicit BasicSQLRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                             BasicSQLRetrieverOptions options = {});

  int max_retries() const noexcept { return max_retries_; }

 protected:
  // With `return_query`, the result carries the preprocessed text that ran.
  vexl_core::awaitable<SqlResult> _retrieve_single(std::optional<std::string> query,
                                                   RetrieveOptions options) override;

  // The repaired statement for `current_query`, which failed with `error`.
  vexl_core::awaitable<std::string> _correct_query_with_lm(std::string current_query, std::exception_ptr error,
                                                           nlohmann::ordered_json prompt_kwargs);

 private:
  int max_retries_;
};

}  // namespace vexl_retrieval::retriever
