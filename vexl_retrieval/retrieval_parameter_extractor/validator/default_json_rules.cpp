/*
 * Builds three JSON Schemas: one filter condition, one sort condition, and the whole parameter
 * object. Each is held in a function-local static, so it is built on the first call and then
 * shared by reference. The parameter schema embeds copies of the two condition schemas as the item
 * schemas of its "filters" and "sort" arrays.
 */
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_json_rules {

namespace detail {

const Json& filter_schema() {
  // "value" admits a string, number, array or boolean, so null and object values are refused.
  // "additionalProperties": false refuses any key other than the three listed.
  static const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "field": {"type": "string"},
      "operator": {"type": "string", "enum": ["eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"]},
      "value": {"type": ["string", "number", "array", "boolean"]}
    },
    "required": ["field", "operator", "value"],
    "additionalProperties": false
  })");
  return schema;
}

const Json& sort_schema() {
  static const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "field": {"type": "string"},
      "order": {"type": "string", "enum": ["asc", "desc"]}
    },
    "required": ["field", "order"],
    "additionalProperties": false
  })");
  return schema;
}

const Json& default_retrieval_schema() {
  // An immediately invoked lambda fills the static once. Keys are inserted as type, properties,
  // required, additionalProperties, and `ordered_json` keeps that order, which the tests check.
  static const Json schema = [] {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = {
        {"query", {{"type", "string"}, {"description", "The search query string"}}},
        {"filters", {{"type", "array"}, {"description", "List of filter conditions"}, {"items", filter_schema()}}},
        {"sort", {{"type", "array"}, {"description", "List of sort conditions"}, {"items", sort_schema()}}},
    };
    out["required"] = {"query"};
    out["additionalProperties"] = false;
    return out;
  }();
  return schema;
}

}  // namespace detail

}  // namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_json_rules
