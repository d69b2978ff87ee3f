/*
 * Rewrites each input into at most one query through one model call per input. `_generate` awaits
 * every answer and extracts from each through the instance's own `_normalize_lm_output`, so a
 * subclass override applies here. It keeps the first item of a list and records the input's
 * position; `_transform` then drops the positions.
 */
#include "vexl_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <utility>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::query_transformer {

using nlohmann::ordered_json;

// Builds the model component first, logging under this class's name, then delegates to the
// protected constructor, which a subclass can call with a component it already has.
OneToOneQueryTransformer::OneToOneQueryTransformer(OneToOneQueryTransformerOptions options)
    : OneToOneQueryTransformer(
          vexl_inference::LMComponent(_resolve_lm_component_inputs(
              constructor_logger<OneToOneQueryTransformer>(), options.lm_request_processor,
              std::move(options.lm_invoker), std::move(options.fallback_lms))),
          std::move(options.extract_func), std::move(options.on_error)) {}

OneToOneQueryTransformer::OneToOneQueryTransformer(vexl_inference::LMComponent component, ExtractFunc extract_func,
                                                   ErrorHandling on_error)
    : BaseQueryTransformer(std::move(extract_func), std::move(on_error)), LMComponent(std::move(component)) {}

vexl_core::awaitable<std::vector<OneToOneQueryTransformer::Generated>> OneToOneQueryTransformer::_generate(
    Queries query) {
  auto outputs = co_await invoke_per_item(*this, query);
  std::vector<Generated> generated;
  for (std::size_t position = 0; position < outputs.size(); ++position) {
    ordered_json extracted = _extract(_normalize_lm_output(outputs[position]));
    if (extracted.is_array()) {
      // An empty list skips this input, so the result can be shorter than the input and the
      // positions can have gaps.
      if (extracted.empty()) continue;
      // Only the front item is checked: ["first", 2] gives "first" while [5, "x"] is refused,
      // showing 5.
      extracted = ordered_json(extracted.front());
    }
    if (!extracted.is_string()) {
      throw RetrievalValueError(fmt::format(
          "The extraction result is not a string: {}. Update the extractor to return a string and retry.",
          vexl_model::py_str(extracted)));
    }
    generated.push_back({position, extracted.get<std::string>()});
  }
  co_return generated;
}

vexl_core::awaitable<ordered_json> OneToOneQueryTransformer::_transform(Queries query) {
  auto generated = co_await _generate(std::move(query));
  ordered_json queries = ordered_json::array();
  for (auto& each : generated) queries.push_back(std::move(each.query));
  co_return queries;
}

}  // namespace vexl_retrieval::query_transformer
