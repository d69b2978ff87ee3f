#pragma once
// What both generations of SQL retrievers hold besides their store: the
// request processor that has a language model repair a failing statement,
// the extractor that turns the model's output into SQL text, and the
// preprocessing applied to each statement before it runs. Also the repair
// step itself, which the two generations share.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_datastore/data_frame.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

// The result of one statement: the store's table, moved through unchanged,
// and the SQL text that ran when the caller asked for it (`return_query`).
struct SqlResult {
  std::optional<std::string> query = std::nullopt;
  vexl_datastore::DataFrame frame = {};
};

// The request processor's output to SQL text; a result that is not a string
// is refused by the retriever.
using SqlExtractFunc = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& result)>;
// Applied to each statement before it runs.
using SqlPreprocessFunc = std::function<std::string(const std::string& query)>;

// The collaborators a SQL retriever takes besides its store.
struct BaseSQLRetrieverOptions {
  // Repairs failing statements; null: no repair.
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  // Empty: `_default_extract_func`.
  SqlExtractFunc extract_func = {};
  // Empty: the identity.
  SqlPreprocessFunc preprocess_query_func = {};
};

// The same, with the number of repairs, for the basic retrievers.
struct BasicSQLRetrieverOptions {
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  SqlExtractFunc extract_func = {};
  // Repaired statements run after the first attempt; negative: none runs at all.
  int max_retries = 0;
  SqlPreprocessFunc preprocess_query_func = {};
};

class SqlRetrieverCore {
 public:
  virtual ~SqlRetrieverCore() = default;

  // Null when failing statements are not repaired.
  const std::shared_ptr<vexl_inference::LMRequestProcessor>& lm_request_processor() const noexcept {
    return lm_request_processor_;
  }
  // The caller's extractor, else this instance's `_default_extract_func`
  // (looked up at each call, so a subclass's own default is the one used).
  SqlExtractFunc extract_func() const;
  // The caller's preprocessor, else the identity.
  const SqlPreprocessFunc& preprocess_query_func() const noexcept { return preprocess_query_func_; }

  // A string output unchanged (not trimmed, not cleaned); anything else
  // raises `RetrievalValueError`.
  virtual nlohmann::ordered_json _default_extract_func(const nlohmann::ordered_json& result) const;

 protected:
  explicit SqlRetrieverCore(BaseSQLRetrieverOptions options);
  SqlRetrieverCore(const SqlRetrieverCore&) = default;
  SqlRetrieverCore& operator=(const SqlRetrieverCore&) = default;

  // A basic retriever's collaborators, taken from `options`. Repairs need a
  // model: raises `RetrievalValueError` when `max_retries` is above 0 and
  // there is no request processor.
  static BaseSQLRetrieverOptions _base_options(BasicSQLRetrieverOptions& options);

  // The repaired statement: the model's output for `variables`, extracted,
  // then cleaned by `format_sql_query`. An extracted value that is not a
  // string raises `RetrievalValueError` with `error` (the failed attempt's)
  // as its cause; failures of the model or the extractor propagate as they are.
  vexl_core::awaitable<std::string> _repair(vexl_inference::PromptVariables variables, std::exception_ptr error) const;

  // The store a statement runs on. A retriever may hold a null store; using
  // it raises `RetrievalTypeError`, which only the older generation repairs.
  template <class Store>
  static Store& _store(const std::shared_ptr<Store>& store) {
    if (!store) throw RetrievalTypeError("The retriever has no data store. Pass a data store and retry.");
    return *store;
  }

  // Raises `RetrievalValueError` unless `query` is a non-blank string.
  static void _check_query(const std::optional<std::string>& query);

  // The text of an error, as the debug line and the "error_message" prompt
  // variable show it.
  static std::string _error_text(const std::exception_ptr& error);

  // `prompt_kwargs` as prompt variables: null is none; anything but an
  // object raises `RetrievalTypeError`.
  static const nlohmann::ordered_json& _checked_prompt_kwargs(const nlohmann::ordered_json& prompt_kwargs);

 private:
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor_;
  SqlExtractFunc extract_func_;
  SqlPreprocessFunc preprocess_query_func_;
};

}  // namespace vexl_retrieval::retriever
