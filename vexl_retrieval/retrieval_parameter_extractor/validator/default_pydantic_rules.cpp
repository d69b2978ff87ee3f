/*
 * Maps the filter-operator and sort-order strings to C++ enums by their position in constexpr
 * arrays. Three data models are declared as `ModelSpec` statics, with the condition models nested
 * inside the retrieval model. `from_json` first validates through the model's spec and then reads
 * the validated JSON, not the input, into a struct. `to_json` writes a struct back out. Static
 * initialisation makes each type and model built once, on first use.
 */
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

#include <array>

namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_pydantic_rules {

namespace {

using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// Array order must match the enum declaration order, because the index is cast to the enum in both
// directions; for example "gte" sits at index 3 and yields GREATER_THAN_EQUALS.
constexpr std::array<std::string_view, 9> OPERATOR_VALUES{"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"};
constexpr std::array<std::string_view, 2> ORDER_VALUES{"asc", "desc"};

template <class Enum, std::size_t N>
std::optional<Enum> from_value(const std::array<std::string_view, N>& values, std::string_view value) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (values[i] == value) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

template <class Item>
Json list_json(const std::optional<std::vector<Item>>& items) {
  if (!items) return nullptr;
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(item.to_json());
  return out;
}

template <class Item>
std::optional<std::vector<Item>> list_from_validated(const Json& json) {
  if (json.is_null()) return std::nullopt;
  std::vector<Item> out;
  for (const auto& item : json) out.push_back(Item::from_json(item));
  return out;
}

}  // namespace

// Indexes the array by the enumerator's value; this holds only for declared enumerators.
std::string_view to_string(FilterOperator op) noexcept { return OPERATOR_VALUES[static_cast<std::size_t>(op)]; }
std::string_view to_string(SortOrder order) noexcept { return ORDER_VALUES[static_cast<std::size_t>(order)]; }

std::optional<FilterOperator> filter_operator_from_string(std::string_view value) noexcept {
  return from_value<FilterOperator>(OPERATOR_VALUES, value);
}
std::optional<SortOrder> sort_order_from_string(std::string_view value) noexcept {
  return from_value<SortOrder>(ORDER_VALUES, value);
}

const TypeSpec& filter_operator_type() {
  // The enumeration type is built from the same array as the parsing functions, so the model
  // accepts exactly the strings that `from_value` can map.
  static const TypeSpec type = TypeSpec::str_enum("FilterOperator", strings(OPERATOR_VALUES), "Valid filter operators.");
  return type;
}

const TypeSpec& sort_order_type() {
  static const TypeSpec type = TypeSpec::str_enum("SortOrder", strings(ORDER_VALUES), "Valid sort orders.");
  return type;
}

const ModelSpec& FilterCondition::spec() {
  static const ModelSpec model(
      "FilterCondition",
      {
          {.name = "field", .type = TypeSpec::str(), .description = "Field name to filter on"},
          {.name = "operator", .type = filter_operator_type(), .description = "Filter operator"},
          {.name = "value",
           .type = TypeSpec::union_of({TypeSpec::str(), TypeSpec::integer(), TypeSpec::number(), TypeSpec::boolean(),
                                       TypeSpec::list(TypeSpec::any())},
                                      TypeSpec::UnionStyle::typing),
           .description = "Value to filter by"},
      },
      {.description = "Model for a single filter condition."});
  return model;
}

const ModelSpec& SortCondition::spec() {
  static const ModelSpec model("SortCondition",
                               {
                                   {.name = "field", .type = TypeSpec::str(), .description = "Field name to sort by"},
                                   {.name = "order", .type = sort_order_type(), .description = "Sort order"},
                               },
                               {.description = "Model for a single sort condition."});
  return model;
}

const ModelSpec& DefaultRetrievalSchema::spec() {
  static const ModelSpec model(
      "DefaultRetrievalSchema",
      {
          {.name = "query", .type = TypeSpec::str(), .description = "The search query string"},
          {.name = "filters", .type = TypeSpec::optional(TypeSpec::list(FilterCondition::spec().type())),
           .default_factory = [] { return Json::array(); }, .description = "List of filter conditions"},
          {.name = "sort", .type = TypeSpec::optional(TypeSpec::list(SortCondition::spec().type())),
           .default_factory = [] { return Json::array(); }, .description = "List of sort conditions"},
      },
      {.description = "Default schema for retrieval parameters."});
  return model;
}

// The validated values need no checks of their own: the specs made them.
FilterCondition FilterCondition::from_json(const Json& json) {
  // Fields are read from the validated `v`, so the spec's defaults and dropped keys apply. The
  // optional is dereferenced without a check because the spec's enumeration has already refused
  // any unknown operator.
  const Json v = spec().validate(json);
  return {.field = v["field"].get<std::string>(),
          .op = *filter_operator_from_string(v["operator"].get<std::string>()),
          .value = v["value"]};
}

SortCondition SortCondition::from_json(const Json& json) {
  const Json v = spec().validate(json);
  return {.field = v["field"].get<std::string>(), .order = *sort_order_from_string(v["order"].get<std::string>())};
}

DefaultRetrievalSchema DefaultRetrievalSchema::from_json(const Json& json) {
  const Json v = spec().validate(json);
  // After validation "filters" and "sort" are always present, either as given or from the default
  // factory, so `v[...]` reads a list or null.
  return {.query = v["query"].get<std::string>(),
          .filters = list_from_validated<FilterCondition>(v["filters"]),
          .sort = list_from_validated<SortCondition>(v["sort"])};
}

Json FilterCondition::to_json() const { return {{"field", field}, {"operator", to_string(op)}, {"value", value}}; }
Json SortCondition::to_json() const { return {{"field", field}, {"order", to_string(order)}}; }
Json DefaultRetrievalSchema::to_json() const {
  // A null list is written back as JSON null, which keeps the null/empty distinction through a
  // round trip.
  return {{"query", query}, {"filters", list_json(filters)}, {"sort", list_json(sort)}};
}

}  // namespace vexl_retrieval::retrieval_parameter_extractor::validator::default_pydantic_rules
