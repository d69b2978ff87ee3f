/*
 * Runs a query through a subclass's `_transform` hook and decides what a failure turns into.
 * `transform` checks the query first, awaits the hook through `vexl_core::main` and catches
 * whatever it throws. `_policy_for` then rethrows the error, keeps the input as strings through
 * `_keep_fallback`, or gives an empty list. `transform_str` builds on `transform` and keeps only
 * the first item. The rest prepares and reads model calls: it picks the model inputs, normalises
 * one output, extracts queries from it, and sends one call per input item, joined with `gather`.
 */
#include "vexl_retrieval/query_transformer/query_transformer.hpp"

#include <exception>
#include <utility>

#include "vexl_core/gather.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/dict_utils.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::query_transformer {

using nlohmann::ordered_json;

namespace {

// Copies each string in order; an empty vector gives an empty JSON array, not null.
ordered_json string_list(const std::vector<std::string>& strings) {
  ordered_json list = ordered_json::array();
  for (const auto& text : strings) list.push_back(text);
  return list;
}

// Python's truth test of a JSON value.
bool truthy(const ordered_json& value) {
  // Every number kind is compared as a double, so 0, 0u and 0.0 are all false. Any other kind
  // reaching `default`, such as binary, counts as true.
  switch (value.type()) {
    case ordered_json::value_t::null:
      return false;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

bool is_blank(const std::string& text) { return text.empty() || vexl_text::isspace(text); }

}  // namespace

BaseQueryTransformer::BaseQueryTransformer(ExtractFunc extract_func, ErrorHandling on_error)
    : extract_func(std::move(extract_func)), on_error(std::move(on_error)) {}

vexl_core::awaitable<ordered_json> BaseQueryTransformer::_transform(Queries) {
  // The throw runs inside the coroutine body, so `transform` catches it like any hook failure and
  // the policy applies to it.
  throw RetrievalNotImplementedError();
  co_return ordered_json::array();  // unreachable; makes this a coroutine
}

void BaseQueryTransformer::_check_query(const Queries& query) {
  // Null, booleans and numbers are refused here, before any policy is consulted; an empty list or
  // object passes.
  if (!query.is_string() && !query.is_array() && !query.is_object()) {
    throw RetrievalValueError(
        "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry.");
  }
  // Only a top-level string is checked for blankness. The items of a list and the values of an
  // object are left to the hook.
  if (query.is_string() && is_blank(query.get_ref<const std::string&>())) {
    throw RetrievalValueError("The `query` must be a non-empty string. Pass a non-empty string and retry.");
  }
}

// Cancellation is tested first, so neither KEEP, EMPTY nor an unknown strategy can swallow it. The
// returned reference is to one of the static constants, so it outlives this object's `on_error`.
const ErrorHandling& BaseQueryTransformer::_policy_for(std::exception_ptr failure) const {
  if (vexl_core::is_cancellation(failure)) std::rethrow_exception(failure);
  if (on_error == ErrorHandling::KEEP) return ErrorHandling::KEEP;
  if (on_error == ErrorHandling::RAISE) std::rethrow_exception(failure);
  if (on_error == ErrorHandling::EMPTY) return ErrorHandling::EMPTY;
  // The original failure is attached as the cause, so a caller can still reach the hook's error
  // behind the unknown-strategy message.
  throw RetrievalValueError(
      fmt::format("Unknown error handling strategy: {}. Use a supported strategy and retry.", on_error.value()),
      failure);
}

vexl_core::awaitable<ordered_json> BaseQueryTransformer::transform(Queries query) {
  _check_query(query);
  std::exception_ptr failure;
  try {
    // On success the hook's result is returned as it is, without checking that it is a list. Any
    // exception, cancellation included, is captured for `_policy_for`.
    co_return co_await vexl_core::main(_transform(query));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only KEEP and EMPTY come back from `_policy_for`; RAISE, cancellation and unknown strategies
  // leave by throwing. EMPTY therefore falls through to the empty list.
  if (_policy_for(failure) == ErrorHandling::KEEP) co_return _keep_fallback(query);
  co_return ordered_json::array();
}

vexl_core::awaitable<ordered_json> BaseQueryTransformer::transform_str(Queries query) {
  // This is checked before `transform`, so on a transformer without single output even an invalid
  // query gets this error.
  if (!supports_single_output()) {
    throw RetrievalNotImplementedError(
        "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string "
        "output. Set `return_str=False` or use an X-to-One transformer, and retry.");
  }
  ordered_json result = co_await transform(std::move(query));
  // For example, ["x", 3] gives "x". An empty list, such as EMPTY after a failure, gives null, and
  // so does a result that is not a list.
  if (result.is_array() && !result.empty()) co_return result.front();
  co_return nullptr;
}

vexl_inference::LMInvokerCascade BaseQueryTransformer::_resolve_lm_component_inputs(
    const vexl_core::Logger& logger, const std::shared_ptr<vexl_inference::LMRequestProcessor>& lm_request_processor,
    vexl_inference::LMInvokerPtr lm_invoker, std::vector<vexl_inference::LMInvokerPtr> fallback_lms) {
  // Compares only whether each pointer is set: both set and both null are refused alike. Fallbacks
  // alone never count as an input.
  if (static_cast<bool>(lm_request_processor) == static_cast<bool>(lm_invoker)) {
    throw RetrievalValueError(
        "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.");
  }
  if (lm_request_processor) {
    // Fallbacks are only checked on the processor path; with an invoker, any list is accepted.
    if (!fallback_lms.empty()) {
      throw RetrievalValueError(
          "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker "
          "instead, and retry.");
    }
    logger.warning("lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead.");
    // The processor supplies its own cascade, including its own fallbacks.
    return lm_request_processor->to_lm_invoker_cascade();
  }
  // The fallback list is passed on as given, and an empty list is allowed.
  return {std::move(lm_invoker), std::move(fallback_lms)};
}

ordered_json BaseQueryTransformer::_keep_fallback(const Queries& query) const {
  // The string is wrapped unchanged, so a non-blank string always yields one item.
  if (query.is_string()) return ordered_json::array({query});
  // Per the tests, non-string values and lists with any non-string item are dropped: {"c": 3}
  // contributes nothing.
  if (query.is_object()) return string_list(utils::flatten_str_dict(query));
  ordered_json kept = ordered_json::array();
  if (query.is_array()) {
    // Each item becomes Python-style text: 2 gives "2", null gives "None", true gives "True".
    for (const auto& item : query) kept.push_back(vexl_model::py_str(item));
  } else {
    // Reached only by direct callers, since `_check_query` admits only strings, lists and objects;
    // 42 gives ["42"].
    kept.push_back(vexl_model::py_str(query));
  }
  return kept;
}

ordered_json BaseQueryTransformer::_normalize_lm_output(const vexl_inference::LMOutput& lm_output) const {
  // An empty object counts as falsy here, so it falls through to the texts.
  if (truthy(lm_output.structured_output)) return lm_output.structured_output;
  // A single entry in `texts` is not used; `text` is returned instead, even when it is empty.
  if (lm_output.texts.size() > 1) return string_list(lm_output.texts);
  return lm_output.text;
}

ordered_json BaseQueryTransformer::_default_extract_func(const ordered_json& result) const {
  // A list passes without any check on the types of its items.
  if (result.is_string() || result.is_array()) return result;
  if (result.is_object()) return string_list(utils::flatten_str_dict(result));
  throw RetrievalValueError(
      "The language model returned an unsupported output. Use a language model that returns text or structured "
      "output and retry.");
}

ordered_json BaseQueryTransformer::_extract(const ordered_json& result) const {
  // An empty `std::function` selects the virtual default, so a subclass's override of
  // `_default_extract_func` applies.
  return extract_func ? extract_func(result) : _default_extract_func(result);
}

ExtractFunc BaseQueryTransformer::json_extractor(std::string key) {
  // The key is moved into the lambda, so each copy of the extractor owns its own key.
  return [key = std::move(key)](const ordered_json& result) -> ordered_json {
    // Only an object has keys; any other output lacks this one.
    if (result.is_object()) {
      auto found = result.find(key);
      // The stored value is returned even when it is null.
      if (found != result.end()) return *found;
    }
    // `py_string_repr` renders the key as Python would, for example 'queries' with quotes.
    throw vexl_core::KeyError(fmt::format(
        "Key {} not found in the language model output. Update the output schema or the key name and retry.",
        vexl_model::py_string_repr(key)));
  };
}

ordered_json prompt_variables_of(const ordered_json& item) {
  // A string becomes the single prompt variable "query".
  if (item.is_string()) return ordered_json{{"query", item}};
  if (item.is_object()) return item;
  throw RetrievalTypeError(
      fmt::format("Each query must be a string or a dictionary of prompt variables, not {}. Pass strings or "
                  "dictionaries and retry.",
                  vexl_model::py_repr(item)));
}

// An item that cannot become variables throws before the vector is returned, and so before any
// model call starts.
std::vector<ordered_json> prompt_variables_per_item(const Queries& query) {
  std::vector<ordered_json> variables;
  if (query.is_array()) {
    variables.reserve(query.size());
    for (const auto& item : query) variables.push_back(prompt_variables_of(item));
  } else {
    variables.push_back(prompt_variables_of(query));
  }
  return variables;
}

vexl_core::awaitable<std::vector<vexl_inference::LMOutput>> invoke_per_item(vexl_inference::LMComponent& component,
                                                                           const Queries& query) {
  std::vector<vexl_core::awaitable<vexl_inference::LMOutput>> calls;
  // Every call is created before any is awaited, so that `gather` can run them together.
  for (auto& variables : prompt_variables_per_item(query)) calls.push_back(component._invoke_lm(std::move(variables)));
  co_return co_await vexl_core::gather(std::move(calls));
}

}  // namespace vexl_retrieval::query_transformer
