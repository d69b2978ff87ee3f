#pragma once
// Ready-made JSON Schemas for the parameters a retrieval-parameter extractor
// produces: a required "query" text, optional "filters" (field, operator,
// value) and optional "sort" (field, order) conditions. No other key is
// admitted. Built once, on first use.

#include <nlohmann/json.hpp>

namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_json_rules {

using Json = nlohmann::ordered_json;

namespace detail {
const Json& filter_schema();
const Json& sort_schema();
const Json& default_retrieval_schema();
}  // namespace detail

// One filter condition.
inline const Json& FILTER_SCHEMA = detail::filter_schema();
// One sort condition.
inline const Json& SORT_SCHEMA = detail::sort_schema();
// The whole parameter object; its "items" are the two schemas above.
inline const Json& DEFAULT_RETRIEVAL_SCHEMA = detail::default_retrieval_schema();

}  // namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_json_rules
