#pragma once
// The contract of query transformers: they rewrite a query before retrieval.
//
// A query is one string, a list of them, or a JSON object of prompt
// variables (values strings or lists of strings). `transform` checks it,
// awaits the transformer's `_transform` and, when that fails, applies the
// error policy `on_error`: keep the input as the result, return an empty
// list, or raise. `transform_str` gives the first query alone (or null), on
// transformers that make one query per input.
//
//   OneToOneQueryTransformer rewriter({.lm_invoker = invoker, .on_error = ErrorHandling::KEEP});
//   nlohmann::ordered_json query = "how do I keep a starter alive";
//   nlohmann::ordered_json queries = co_await rewriter.transform(std::move(query));
//
// The shared steps of the language-model transformers live here too: the
// choice of model inputs, the normalisation of one model output and the
// extractors that turn it into queries.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/component.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/type_name.hpp"
#include "vexl_inference/component.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_inference/schema.hpp"

namespace vexl_retrieval::query_transformer {

// One query, a list of them, or an object of prompt variables.
using Queries = nlohmann::ordered_json;

// Turns a normalised model output into queries (a string or a list).
using ExtractFunc = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& result)>;

// What `transform` does when `_transform` fails: "keep" (the input as a list
// of strings), "empty" (an empty list) or "raise" (the error itself). Any
// other value is accepted and refused only when a transformation fails.
class ErrorHandling {
 public:
  static const ErrorHandling KEEP;
  static const ErrorHandling EMPTY;
  static const ErrorHandling RAISE;

  ErrorHandling(std::string value) : value_(std::move(value)) {}  // NOLINT: "keep" selects KEEP
  ErrorHandling(const char* value) : value_(value) {}             // NOLINT
  ErrorHandling(std::string_view value) : value_(value) {}        // NOLINT

  const std::string& value() const noexcept { return value_; }
  friend bool operator==(const ErrorHandling&, const ErrorHandling&) = default;
  friend std::string_view format_as(const ErrorHandling& policy) { return policy.value_; }

 private:
  std::string value_;
};

inline const ErrorHandling ErrorHandling::KEEP{"keep"};
inline const ErrorHandling ErrorHandling::EMPTY{"empty"};
inline const ErrorHandling ErrorHandling::RAISE{"raise"};

class BaseQueryTransformer : public virtual vexl_core::Component {
 public:
  // Turns the normalised model output into queries; empty means
  // `_default_extract_func` of the instance, looked up at each call.
  ExtractFunc extract_func;
  // Read at each failure, so a later assignment applies to later calls.
  ErrorHandling on_error;

  // Checks `query` (a non-blank string, a list or an object; anything else
  // raises `RetrievalValueError` whatever the policy), then awaits
  // `_transform` under `on_error`. Returns a JSON list.
  virtual vexl_core::awaitable<nlohmann::ordered_json> transform(Queries query);
  // The first query of `transform`, or null when it gives none. Raises
  // `RetrievalNotImplementedError` first on a transformer without
  // single-string output.
  vexl_core::awaitable<nlohmann::ordered_json> transform_str(Queries query);
  // Whether `transform_str` is allowed.
  virtual bool supports_single_output() const { return true; }

  // The invoker and fallbacks of a language-model transformer: exactly one of
  // `lm_request_processor` (deprecated; logs a warning on `logger`, and
  // takes no fallbacks) and `lm_invoker`. An empty list counts as absent.
  static vexl_inference::LMInvokerCascade _resolve_lm_component_inputs(
      const vexl_core::Logger& logger, const std::shared_ptr<vexl_inference::LMRequestProcessor>& lm_request_processor,
      vexl_inference::LMInvokerPtr lm_invoker, std::vector<vexl_inference::LMInvokerPtr> fallback_lms);

  // The input as a list of strings: a string alone, each item of a list as
  // text, an object's string values and all-string lists (see
  // `flatten_str_dict`), any other value as text.
  virtual nlohmann::ordered_json _keep_fallback(const Queries& query) const;
  // The structured output when it is truthy, else the texts when there are
  // several, else the text.
  virtual nlohmann::ordered_json _normalize_lm_output(const vexl_inference::LMOutput& lm_output) const;
  // Strings and lists pass unchanged, an object gives its flattened strings;
  // anything else raises `RetrievalValueError`.
  virtual nlohmann::ordered_json _default_extract_func(const nlohmann::ordered_json& result) const;

  // An extractor for structured output: the value under `key`, unchanged.
  // Raises `vexl_core::KeyError` when the output has no such key.
  static ExtractFunc json_extractor(std::string key);

 protected:
  explicit BaseQueryTransformer(ExtractFunc extract_func = {}, ErrorHandling on_error = ErrorHandling::RAISE);

  // The transformation itself; the base raises `RetrievalNotImplementedError`.
  virtual vexl_core::awaitable<nlohmann::ordered_json> _transform(Queries query) = 0;

  // The input checks of `transform`.
  static void _check_query(const Queries& query);
  // For a transformation that failed with `failure`: rethrows it when it is a
  // cancellation or the policy is RAISE, raises the unknown-strategy error
  // for a policy it does not know; otherwise returns the policy (KEEP or
  // EMPTY) whose result stands.
  const ErrorHandling& _policy_for(std::exception_ptr failure) const;
  // `extract_func`, or the instance's default extractor when it is empty.
  nlohmann::ordered_json _extract(const nlohmann::ordered_json& result) const;
};

// The class-named logger of `T`, for its constructor: the model inputs are
// resolved (and a deprecation logged) before the object exists.
template <class T>
vexl_core::Logger constructor_logger() {
  return vexl_core::LoggerManager().get_logger(vexl_core::bare_class_name(typeid(T)));
}

// Prompt variables of one model call for one input item: a string is the
// "query" variable, an object is itself. Raises `RetrievalTypeError` for
// anything else.
nlohmann::ordered_json prompt_variables_of(const nlohmann::ordered_json& item);
// The items of an input: a string or an object alone, a list as it is. Every
// item is checked up front, so a bad item fails before any model call.
std::vector<nlohmann::ordered_json> prompt_variables_per_item(const Queries& query);
// One model call per item of `query`, all in flight at once, joined in input
// order. After a failure the join waits for the other calls, then raises it.
vexl_core::awaitable<std::vector<vexl_inference::LMOutput>> invoke_per_item(vexl_inference::LMComponent& component,
                                                                           const Queries& query);

}  // namespace vexl_retrieval::query_transformer
