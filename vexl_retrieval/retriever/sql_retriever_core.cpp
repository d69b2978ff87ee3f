/*
 * Holds the collaborators shared by the SQL retrievers of both generations and the steps they
 * share: validating options and queries, turning an error into text, and the repair that asks the
 * request processor for a new statement. A subclass passes its options through `_base_options` to
 * the constructor. On each failed attempt, the subclass builds prompt variables with `_error_text`
 * and `_checked_prompt_kwargs`, then awaits `_repair`.
 */
#include "vexl_retrieval/retriever/sql_retriever_core.hpp"

#include <utility>

#include <fmt/format.h>

#include "vexl_core/soft_fail.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/sql_utils.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::retriever {

SqlRetrieverCore::SqlRetrieverCore(BaseSQLRetrieverOptions options)
    : lm_request_processor_(std::move(options.lm_request_processor)),
      extract_func_(std::move(options.extract_func)),
      preprocess_query_func_(std::move(options.preprocess_query_func)) {
  // Filled with the identity, so `preprocess_query_func()` can always be called.
  if (!preprocess_query_func_) preprocess_query_func_ = [](const std::string& query) { return query; };
}

SqlExtractFunc SqlRetrieverCore::extract_func() const {
  if (extract_func_) return extract_func_;
  // Captures `this`, so the returned function must not outlive this object. The virtual call picks
  // a subclass's default.
  return [this](const nlohmann::ordered_json& result) { return _default_extract_func(result); };
}

nlohmann::ordered_json SqlRetrieverCore::_default_extract_func(const nlohmann::ordered_json& result) const {
  if (!result.is_string()) {
    throw RetrievalValueError(
        "The language model returned an unsupported output. Use a language model that returns text or structured "
        "output and retry.");
  }
  return result;
}

// The processor is copied and the two functions are moved out, so afterwards the caller may use
// only `options`' processor and max_retries.
BaseSQLRetrieverOptions SqlRetrieverCore::_base_options(BasicSQLRetrieverOptions& options) {
  if (options.max_retries > 0 && !options.lm_request_processor) {
    throw RetrievalValueError(
        "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and "
        "retry.");
  }
  return {.lm_request_processor = options.lm_request_processor,
          .extract_func = std::move(options.extract_func),
          .preprocess_query_func = std::move(options.preprocess_query_func)};
}

vexl_core::awaitable<std::string> SqlRetrieverCore::_repair(vexl_inference::PromptVariables variables,
                                                            std::exception_ptr error) const {
  // Dereferenced without a check: callers must make sure a processor is set.
  const nlohmann::ordered_json output = co_await lm_request_processor_->process(std::move(variables));
  const nlohmann::ordered_json extracted = extract_func()(output);
  if (!extracted.is_string()) {
    throw RetrievalValueError(
        fmt::format("The extracted SQL is not a string: {}. Update the extractor to return a string and retry.",
                    vexl_model::py_str(extracted)),
        std::move(error));
  }
  // For example, "  ```sql\nSELECT fixed\n```  " comes out as "SELECT fixed".
  co_return utils::format_sql_query(extracted.get_ref<const std::string&>());
}

void SqlRetrieverCore::_check_query(const std::optional<std::string>& query) {
  // Lenient: text that is not UTF-8 is the store's to refuse, not a blank query.
  if (!query || vexl_text::strip_lenient(*query).empty()) {
    throw RetrievalValueError("The input query is empty or not a string. Pass a non-empty string and retry.");
  }
}

// `error` must not be null. Rethrowing lets `current_error_text` read it as the active exception.
std::string SqlRetrieverCore::_error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return vexl_core::current_error_text();
  }
}

const nlohmann::ordered_json& SqlRetrieverCore::_checked_prompt_kwargs(const nlohmann::ordered_json& prompt_kwargs) {
  // Static, so the returned reference stays valid. Null adds no variables to `update`.
  static const nlohmann::ordered_json none = nlohmann::ordered_json::object();
  if (prompt_kwargs.is_null()) return none;
  if (!prompt_kwargs.is_object()) {
    throw RetrievalTypeError(fmt::format(
        "prompt_kwargs must be a JSON object of prompt variables, not {}. Pass an object (or null) and retry.",
        prompt_kwargs.type_name()));
  }
  return prompt_kwargs;
}

}  // namespace vexl_retrieval::retriever
