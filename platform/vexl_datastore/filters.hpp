#pragma once
// Metadata filters and query options understood by the data stores.
//
// A filter is one clause (`key`, operator, `value`) or a group of filters
// joined by AND or OR. `key` is a dotted path into a chunk's metadata
// ("source.year"); "id" (or "_id") and "content" name the chunk's own fields,
// and a leading "metadata." is accepted ("metadata.entities" is the
// metadata entry "entities").
//
// Operators on the value found at `key` (a missing value matches only NE and
// NIN):
//   EQ, NE               equal / not equal (1 equals 1.0; true does not equal 1)
//   GT, GTE, LT, LTE     numbers by value, strings by code point (ISO dates sort)
//   IN, NIN              the value is (not) one of a list; a list value matches
//                        when any of its items is in the list
//   ARRAY_CONTAINS       the list value contains the clause's value (every item
//                        of it, when the clause's value is a list)
//   ANY, ALL             the list value holds at least one / every item of a list
//   TEXT_CONTAINS        the text value contains the clause's text, ignoring case,
//                        accents and punctuation ("sour" finds "Sourdough")
//
// JSON forms: a clause is {"key": ..., "operator": "eq", "value": ...}
// ("operator" defaults to "eq"), a group is {"filters": [...], "condition":
// "and"} ("condition" defaults to "and"), query options are {"limit": n or
// null, "order_by": name or null, "order_desc": false}. Unknown keys are
// ignored; anything else that does not fit raises `DataStoreValueError`.
// The same forms as data models (`spec()`), for validating and describing
// them, for example to a language model that writes filters.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/chunk.hpp"

namespace vexl_model {
class ModelSpec;
}

namespace vexl_datastore {

enum class FilterOperator {
  EQ,
  NE,
  GT,
  GTE,
  LT,
  LTE,
  IN,
  NIN,
  ARRAY_CONTAINS,
  ANY,
  ALL,
  TEXT_CONTAINS,
};

// Every operator, in declaration order.
inline constexpr std::array<FilterOperator, 12> ALL_FILTER_OPERATORS{
    FilterOperator::EQ,  FilterOperator::NE,  FilterOperator::GT,  FilterOperator::GTE,
    FilterOperator::LT,  FilterOperator::LTE, FilterOperator::IN,  FilterOperator::NIN,
    FilterOperator::ARRAY_CONTAINS, FilterOperator::ANY, FilterOperator::ALL, FilterOperator::TEXT_CONTAINS,
};

// The operators whose clause value is a list.
inline const std::set<FilterOperator> ARRAY_FILTER_OPERATORS{FilterOperator::IN, FilterOperator::NIN,
                                                             FilterOperator::ARRAY_CONTAINS, FilterOperator::ANY,
                                                             FilterOperator::ALL};

// Whether a clause with `op` needs a list value: IN, NIN, ANY and ALL
// (ARRAY_CONTAINS also takes a single item).
bool takes_list_value(FilterOperator op) noexcept;

enum class FilterCondition { AND, OR };

// The value: "eq", "array_contains", ... / "and", "or".
std::string_view to_string(FilterOperator op) noexcept;
std::string_view to_string(FilterCondition condition) noexcept;
// The member as messages print it: "<FilterOperator.EQ: 'eq'>".
std::string repr(FilterOperator op);
std::string repr(FilterCondition condition);
// The member of a value ("eq" gives EQ); nothing for an unknown value.
std::optional<FilterOperator> filter_operator_from_string(std::string_view value) noexcept;
std::optional<FilterCondition> filter_condition_from_string(std::string_view value) noexcept;

// One condition on a metadata field; `key` may be a dotted path.
struct FilterClause {
  std::string key = {};
  FilterOperator op = FilterOperator::EQ;
  nlohmann::ordered_json value = {};

  // "FilterClause": "key", "operator" (one of the 12 values, "eq" by default), "value".
  static const vexl_model::ModelSpec& spec();

  friend bool operator==(const FilterClause&, const FilterClause&) = default;
};

struct QueryFilter;
// A filter is one clause or a group of clauses.
using Filter = std::variant<FilterClause, QueryFilter>;

struct QueryFilter {
  std::vector<Filter> filters = {};
  FilterCondition condition = FilterCondition::AND;

  // "QueryFilter": "filters" (clauses or nested groups), "condition" ("and" by default).
  static const vexl_model::ModelSpec& spec();

  friend bool operator==(const QueryFilter&, const QueryFilter&) = default;
};

struct QueryOptions {
  std::optional<int> limit = {};
  std::optional<std::string> order_by = {};
  bool order_desc = false;

  // "QueryOptions": "limit" (null or at least 0), "order_by", "order_desc".
  static const vexl_model::ModelSpec& spec();

  friend bool operator==(const QueryOptions&, const QueryOptions&) = default;
};

// Builders.
// Matches chunks whose value at `key` is one of `values`.
FilterClause in_(std::string key, nlohmann::ordered_json values);
// Matches chunks whose list value at `key` holds at least one of `values`.
FilterClause any_(std::string key, nlohmann::ordered_json values);
// A group that holds where all / any of `filters` hold, in the given order.
QueryFilter and_(std::vector<Filter> filters);
QueryFilter or_(std::vector<Filter> filters);
template <class First, class Second, class... Rest>
QueryFilter and_(First first, Second second, Rest... rest) {
  return and_(std::vector<Filter>{Filter(std::move(first)), Filter(std::move(second)), Filter(std::move(rest))...});
}
template <class First, class Second, class... Rest>
QueryFilter or_(First first, Second second, Rest... rest) {
  return or_(std::vector<Filter>{Filter(std::move(first)), Filter(std::move(second)), Filter(std::move(rest))...});
}

// Raises `DataStoreValueError` for a clause with an empty key or a list
// operator whose value is not a list, anywhere in the filter.
void validate_filter(const Filter& filter);
// Raises `DataStoreValueError` for a negative limit or an empty `order_by`.
void validate_query_options(const QueryOptions& options);

// The value at `key` of a chunk (see the top of this file), if any.
std::optional<nlohmann::ordered_json> resolve_field(const vexl_core::Chunk& chunk, std::string_view key);
// Orders two values as the range operators do: -1, 0 or 1, or nothing when
// they cannot be ordered (different kinds, lists, objects, null).
std::optional<int> compare_values(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// Whether `chunk` satisfies `filter`; the filter is assumed valid.
bool filter_matches(const Filter& filter, const vexl_core::Chunk& chunk);

// JSON.
nlohmann::ordered_json filter_to_json(const Filter& filter);
// A group when the object has "filters", else a clause; validated.
Filter filter_from_json(const nlohmann::ordered_json& json);
// null gives no filter.
std::optional<Filter> optional_filter_from_json(const nlohmann::ordered_json& json);
// null gives no options.
std::optional<QueryOptions> optional_query_options_from_json(const nlohmann::ordered_json& json);

void to_json(nlohmann::ordered_json& json, FilterOperator op);
void from_json(const nlohmann::ordered_json& json, FilterOperator& op);
void to_json(nlohmann::ordered_json& json, FilterCondition condition);
void from_json(const nlohmann::ordered_json& json, FilterCondition& condition);
void to_json(nlohmann::ordered_json& json, const FilterClause& clause);
void from_json(const nlohmann::ordered_json& json, FilterClause& clause);
void to_json(nlohmann::ordered_json& json, const QueryFilter& filter);
void from_json(const nlohmann::ordered_json& json, QueryFilter& filter);
void to_json(nlohmann::ordered_json& json, const QueryOptions& options);
void from_json(const nlohmann::ordered_json& json, QueryOptions& options);

}  // namespace vexl_datastore
