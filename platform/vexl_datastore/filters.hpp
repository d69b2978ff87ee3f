#pragma once
// Metadata filters and query options understood by the data stores.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

enum class FilterCondition { AND, OR };

// One condition on a metadata field; `key` may be a dotted path.
struct FilterClause {
  std::string key;
  FilterOperator op = FilterOperator::EQ;
  nlohmann::ordered_json value;

  friend bool operator==(const FilterClause&, const FilterClause&) = default;
};

struct QueryFilter;
// A filter is one clause or a group of clauses.
using Filter = std::variant<FilterClause, QueryFilter>;

struct QueryFilter {
  std::vector<Filter> filters;
  FilterCondition condition = FilterCondition::AND;

  friend bool operator==(const QueryFilter&, const QueryFilter&) = default;
};

struct QueryOptions {
  std::optional<int> limit;
  std::optional<std::string> order_by;
  bool order_desc = false;

  friend bool operator==(const QueryOptions&, const QueryOptions&) = default;
};

}  // namespace vexl_datastore
