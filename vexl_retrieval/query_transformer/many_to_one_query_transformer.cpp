/*
 * Turns any number of queries into a single model call and keeps at most one query from its
 * answer. The constructor resolves the model from the options. `_transform` builds the prompt
 * variables, joining each list through `combine`, which uses the caller's `combine_func` when set
 * and the blank-line join otherwise. It then invokes the model once, extracts from the answer and
 * reduces the result to a list of zero or one string.
 */
#include "vexl_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::query_transformer {

using nlohmann::ordered_json;

ManyToOneQueryTransformer::ManyToOneQueryTransformer(ManyToOneQueryTransformerOptions options)
    : BaseQueryTransformer(std::move(options.extract_func), std::move(options.on_error)),
      LMComponent(_resolve_lm_component_inputs(constructor_logger<ManyToOneQueryTransformer>(),
                                               options.lm_request_processor, std::move(options.lm_invoker),
                                               std::move(options.fallback_lms))),
      combine_func(std::move(options.combine_func)) {}

// Stops at the first non-string item and reports its index and its Python-style repr; an empty
// list gives the empty string.
ordered_json ManyToOneQueryTransformer::_default_combine_func(const ordered_json& queries) const {
  std::string joined;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& item = queries[i];
    if (!item.is_string()) {
      throw RetrievalTypeError(fmt::format(
          "The queries to combine must be strings, but item {} is {}. Pass a list of strings and retry.", i,
          vexl_model::py_repr(item)));
    }
    // The separator goes only between items, so ["first", "second"] becomes "first\n\nsecond" with
    // nothing trailing.
    if (i > 0) joined += "\n\n";
    joined += item.get_ref<const std::string&>();
  }
  return joined;
}

ordered_json ManyToOneQueryTransformer::combine(const ordered_json& queries) const {
  return combine_func ? combine_func(queries) : _default_combine_func(queries);
}

vexl_core::awaitable<ordered_json> ManyToOneQueryTransformer::_transform(Queries query) {
  if (!query.is_string() && !query.is_array() && !query.is_object()) {
    throw RetrievalValueError("The query type is unsupported. Pass a string, list of strings, or dictionary and retry.");
  }
  ordered_json variables = ordered_json::object();
  if (query.is_string()) {
    variables["query"] = std::move(query);
  } else if (query.is_array()) {
    variables["query"] = combine(query);
  } else {
    // Only list values are combined; strings, numbers and nested objects pass through as they are,
    // and an empty object gives empty variables.
    for (auto& [key, value] : query.items()) variables[key] = value.is_array() ? combine(value) : std::move(value);
  }
  auto output = co_await _invoke_lm(std::move(variables));
  // The base normaliser itself: a subclass's does not apply here.
  ordered_json extracted = _extract(BaseQueryTransformer::_normalize_lm_output(output));
  if (!extracted.is_string() && !extracted.is_array()) {
    throw RetrievalValueError(fmt::format(
        "The extraction result is not a string or list: {}. Update the extractor to return a string or list and "
        "retry.",
        vexl_model::py_str(extracted)));
  }
  // A string is kept exactly as given, without trimming, as the single result.
  if (extracted.is_string()) co_return ordered_json::array({std::move(extracted)});
  if (extracted.empty()) co_return ordered_json::array();
  // Every item is checked though only the first is kept, so ["x", 2] is refused while ["x", "y"]
  // gives ["x"].
  if (!std::all_of(extracted.begin(), extracted.end(), [](const ordered_json& item) { return item.is_string(); })) {
    throw RetrievalValueError(fmt::format(
        "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings "
        "and retry.",
        vexl_model::py_str(extracted)));
  }
  co_return ordered_json::array({std::move(extracted.front())});
}

}  // namespace vexl_retrieval::query_transformer
