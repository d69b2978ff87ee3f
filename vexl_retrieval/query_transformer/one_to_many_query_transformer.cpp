/*
 * Sends each input to the model in its own call and flattens every extracted string into one list.
 * `_transform` awaits all answers from `invoke_per_item`, then goes through them in input order.
 * For each it extracts a result and appends it directly if it is a string, or item by item if it
 * is a list.
 */
#include "vexl_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::query_transformer {

using nlohmann::ordered_json;

OneToManyQueryTransformer::OneToManyQueryTransformer(OneToManyQueryTransformerOptions options)
    : BaseQueryTransformer(std::move(options.extract_func), std::move(options.on_error)),
      LMComponent(_resolve_lm_component_inputs(constructor_logger<OneToManyQueryTransformer>(),
                                               options.lm_request_processor, std::move(options.lm_invoker),
                                               std::move(options.fallback_lms))) {}

vexl_core::awaitable<ordered_json> OneToManyQueryTransformer::_transform(Queries query) {
  auto outputs = co_await invoke_per_item(*this, query);
  ordered_json queries = ordered_json::array();
  for (const auto& output : outputs) {
    // The base normaliser itself: a subclass's does not apply here.
    ordered_json extracted = _extract(BaseQueryTransformer::_normalize_lm_output(output));
    if (extracted.is_string()) {
      queries.push_back(std::move(extracted));
    } else if (extracted.is_array()) {
      // One non-string item refuses the whole list, and with it the whole transform, even if other
      // answers were fine.
      if (!std::all_of(extracted.begin(), extracted.end(), [](const ordered_json& item) { return item.is_string(); })) {
        throw RetrievalValueError(fmt::format(
            "Expected list of strings, but found non-string items in: {}. Update the extractor to return only "
            "strings and retry.",
            vexl_model::py_str(extracted)));
      }
      // Nothing is deduplicated: repeated strings, within or across answers, are all kept; an
      // empty list adds nothing.
      for (auto& item : extracted) queries.push_back(std::move(item));
    } else {
      // Numbers, null and objects land here; null is shown as None in the message.
      throw RetrievalValueError(fmt::format(
          "The extraction result is not a string or list: {}. Update the extractor to return a string or list and "
          "retry.",
          vexl_model::py_str(extracted)));
    }
  }
  co_return queries;
}

}  // namespace vexl_retrieval::query_transformer
