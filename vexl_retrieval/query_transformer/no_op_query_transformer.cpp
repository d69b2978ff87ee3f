/*
 * Passes queries through without any model: the base class gets no extractor, and `_transform`
 * only reshapes the input into a list.
 */
#include "vexl_retrieval/query_transformer/no_op_query_transformer.hpp"

#include <utility>

namespace vexl_retrieval::query_transformer {

NoOpQueryTransformer::NoOpQueryTransformer(ErrorHandling on_error) : BaseQueryTransformer({}, std::move(on_error)) {}

vexl_core::awaitable<nlohmann::ordered_json> NoOpQueryTransformer::_transform(Queries query) {
  if (query.is_string()) co_return nlohmann::ordered_json::array({std::move(query)});
  if (query.is_object()) {
    auto values = nlohmann::ordered_json::array();
    // Values keep the object's insertion order, since the json type is ordered.
    for (auto& value : query) values.push_back(std::move(value));
    co_return values;
  }
  co_return query;
}

}  // namespace vexl_retrieval::query_transformer
