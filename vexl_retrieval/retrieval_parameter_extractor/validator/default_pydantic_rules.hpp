#pragma once
// Ready-made data models for the parameters a retrieval-parameter extractor
// produces: a required "query" text, optional "filters" (field, operator,
// value) and optional "sort" (field, order) conditions. Unlike the JSON
// Schemas of default_json_rules.hpp, unknown keys are dropped, not refused,
// and "filters" and "sort" may be null. Pass `DefaultRetrievalSchema::spec()`
// as an extractor's validator.
//
// `FilterOperator` and `FilterCondition` here are this module's own: the
// nine comparisons of one condition, and one condition. They are not the
// data stores' filter operators and AND/OR conditions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_model/types.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_pydantic_rules {

using Json = nlohmann::ordered_json;

enum class FilterOperator {
  EQUALS,               // "eq"
  NOT_EQUALS,           // "neq"
  GREATER_THAN,         // "gt"
  GREATER_THAN_EQUALS,  // "gte"
  LESS_THAN,            // "lt"
  LESS_THAN_EQUALS,     // "lte"
  IN,                   // "in"
  NOT_IN,               // "nin"
  LIKE,                 // "like"
};

enum class SortOrder { ASCENDING, DESCENDING };  // "asc", "desc"

std::string_view to_string(FilterOperator op) noexcept;
std::string_view to_string(SortOrder order) noexcept;
// The member of a value ("eq" gives EQUALS); nothing for an unknown value.
std::optional<FilterOperator> filter_operator_from_string(std::string_view value) noexcept;
std::optional<SortOrder> sort_order_from_string(std::string_view value) noexcept;
// The string enumerations as data-model types.
const vexl_model::TypeSpec& filter_operator_type();
const vexl_model::TypeSpec& sort_order_type();

struct FilterCondition {
  std::string field = {};
  FilterOperator op = FilterOperator::EQUALS;  // "operator"
  Json value = {};                             // a text, a number, a boolean or a list

  static const vexl_model::ModelSpec& spec();
  static FilterCondition from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

struct SortCondition {
  std::string field = {};
  SortOrder order = SortOrder::ASCENDING;

  static const vexl_model::ModelSpec& spec();
  static SortCondition from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const SortCondition&, const SortCondition&) = default;
};

struct DefaultRetrievalSchema {
  std::string query = {};
  // Null stays null; a missing list is an empty one.
  std::optional<std::vector<FilterCondition>> filters = std::vector<FilterCondition>{};
  std::optional<std::vector<SortCondition>> sort = std::vector<SortCondition>{};

  static const vexl_model::ModelSpec& spec();
  static DefaultRetrievalSchema from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const DefaultRetrievalSchema&, const DefaultRetrievalSchema&) = default;
};

}  // namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_pydantic_rules
