/*
 * Evaluates metadata filters against chunks and reads and writes filters and query options as
 * JSON. A filter is either a clause (key, operator, value) or a group of filters joined by and/or.
 * filter_matches walks groups recursively. clause_matches resolves the key to the chunk id, the
 * content, or a dotted path into metadata, then applies the operator with value equality and
 * compare_values ordering. The JSON readers build the structures and then run validate_filter or
 * validate_query_options on what they built.
 */
#include "vexl_datastore/filters.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_inference/text_tokens.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_model/types.hpp"

namespace vexl_datastore {

using Json = nlohmann::ordered_json;

namespace {

// to_string and repr index these tables by the FilterOperator value, so both tables must list the
// operators in the enum's order.
constexpr std::array<std::string_view, 12> OPERATOR_VALUES{"eq",  "ne", "gt",  "gte",  "lt",  "lte",
                                                           "in",  "nin", "array_contains", "any", "all",
                                                           "text_contains"};
constexpr std::array<std::string_view, 12> OPERATOR_NAMES{"EQ", "NE",  "GT",  "GTE",          "LT",  "LTE",
                                                          "IN", "NIN", "ARRAY_CONTAINS", "ANY", "ALL",
                                                          "TEXT_CONTAINS"};

// Every validation failure in this file goes through here, so each one surfaces as
// DataStoreValueError.
[[noreturn]] void invalid(std::string message) { throw DataStoreValueError(std::move(message)); }

// Numbers by value (1 equals 1.0, 64-bit integers exactly), objects
// regardless of key order, and nothing across types: true is not 1.
bool values_equal(const Json& a, const Json& b) {
  // Numbers are handled before the type check below, so 1 and 1.0 compare as equal even though one
  // is an integer and the other a float.
  if (a.is_number() && b.is_number()) return vexl_model::py_equal(a, b);
  // Past numbers, values of different types never match: true is not 1, and "1" is not 1.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b with an equal value means the key sets are the
    // same, in any order.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !values_equal(value, *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null compare directly.
  return a == b;
}

}  // namespace

std::optional<int> compare_values(const Json& a, const Json& b) { return vexl_model::py_compare(a, b); }

namespace {

bool list_holds(const Json& list, const Json& value) {
  for (const auto& item : list) {
    if (values_equal(item, value)) return true;
  }
  return false;
}

// When the stored value is a list, IN matches if any of its items is in the filter list; e.g.
// stored [2, 5] against [5, 9] matches through 5.
bool in_list(const Json& found, const Json& list) {
  if (found.is_array()) {
    for (const auto& item : found) {
      if (list_holds(list, item)) return true;
    }
    return false;
  }
  return list_holds(list, found);
}

bool text_contains(const Json& found, const Json& needle) {
  if (!found.is_string() || !needle.is_string()) return false;
  // Compared as folded word sequences, the way the fulltext search sees text.
  auto hay = vexl_inference::word_tokens(found.get_ref<const std::string&>());
  auto pin = vexl_inference::word_tokens(needle.get_ref<const std::string&>());
  // A needle with no words matches any text.
  if (pin.empty()) return true;
  // Words on both sides are joined by single spaces. A multi-word needle is then found as a
  // substring of the joined haystack, whatever spacing or punctuation separated the words
  // originally.
  std::string joined_hay = " ";
  for (const auto& t : hay) joined_hay += t + ' ';
  std::string joined_pin;
  for (const auto& t : pin) joined_pin += t + ' ';
  // Drops the trailing space; pin is not empty here, so there is a character to remove.
  joined_pin.pop_back();
  return joined_hay.find(joined_pin) != std::string::npos;
}

const Json* resolve_path(const Json& root, std::string_view path);

// The value at `key`; the chunk's own fields are copied into `scratch`.
const Json* resolve_into(const vexl_core::Chunk& chunk, std::string_view key, Json& scratch) {
  // "id" and "_id" both name the chunk id. These fields are copied into scratch, so the returned
  // pointer is valid only while scratch lives.
  if (key == "id" || key == "_id") {
    scratch = chunk.id;
    return &scratch;
  }
  if (key == "content") {
    scratch = chunk.content;
    return &scratch;
  }
  constexpr std::string_view prefix = "metadata.";
  // For "metadata.a.b", metadata["a"]["b"] is tried first. On a miss, the whole key is tried as a
  // path, which reaches a metadata field literally named "metadata".
  if (key.substr(0, prefix.size()) == prefix) {
    if (const Json* found = resolve_path(chunk.metadata, key.substr(prefix.size()))) return found;
  }
  return resolve_path(chunk.metadata, key);
}

bool clause_matches(const FilterClause& clause, const vexl_core::Chunk& chunk) {
  Json scratch;
  const Json* found = resolve_into(chunk, clause.key, scratch);
  const Json& value = clause.value;
  // A missing field satisfies only NE and NIN. Every other operator, comparisons included, fails
  // for a chunk without the key.
  if (found == nullptr) return clause.op == FilterOperator::NE || clause.op == FilterOperator::NIN;
  switch (clause.op) {
    case FilterOperator::EQ: return values_equal(*found, value);
    case FilterOperator::NE: return !values_equal(*found, value);
    // An empty result from compare_values equals neither 1 nor -1, so pairs that cannot be ordered
    // fail GT and LT.
    case FilterOperator::GT: return compare_values(*found, value) == 1;
    case FilterOperator::GTE: {
      auto c = compare_values(*found, value);
      // The emptiness check keeps a pair that cannot be ordered from passing as equal.
      return c && *c >= 0;
    }
    case FilterOperator::LT: return compare_values(*found, value) == -1;
    case FilterOperator::LTE: {
      auto c = compare_values(*found, value);
      return c && *c <= 0;
    }
    case FilterOperator::IN: return in_list(*found, value);
    case FilterOperator::NIN: return !in_list(*found, value);
    // With a single value, ARRAY_CONTAINS tests membership in the stored list. With a list value,
    // it falls through to ALL and needs every listed item.
    case FilterOperator::ARRAY_CONTAINS:
      if (!found->is_array()) return false;
      if (!value.is_array()) return list_holds(*found, value);
      [[fallthrough]];
    case FilterOperator::ALL:
      // ALL needs a stored list; an empty filter list matches any stored list.
      if (!found->is_array()) return false;
      for (const auto& item : value) {
        if (!list_holds(*found, item)) return false;
      }
      return true;
    case FilterOperator::ANY:
      // A stored scalar matches ANY when it is among the filter values; e.g. stored "red" against
      // ["red", "blue"] matches.
      if (!found->is_array()) return list_holds(value, *found);
      for (const auto& item : value) {
        if (list_holds(*found, item)) return true;
      }
      return false;
    case FilterOperator::TEXT_CONTAINS: return text_contains(*found, value);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// Splits the path on dots and looks up one key per level. A non-object on the way or a missing key
// gives null; e.g. "a.b" finds 3 in {"a": {"b": 3}} but null in {"a": 5}.
const Json* resolve_path(const Json& root, std::string_view path) {
  const Json* node = &root;
  while (true) {
    auto dot = path.find('.');
    auto part = path.substr(0, dot);
    if (!node->is_object()) return nullptr;
    auto it = node->find(std::string(part));
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Reads OPERATOR_VALUES at the enumerator's underlying value.
std::string_view to_string(FilterOperator op) noexcept { return OPERATOR_VALUES[static_cast<std::size_t>(op)]; }

std::string_view to_string(FilterCondition condition) noexcept {
  return condition == FilterCondition::AND ? "and" : "or";
}

std::string repr(FilterOperator op) {
  return fmt::format("<FilterOperator.{}: '{}'>", OPERATOR_NAMES[static_cast<std::size_t>(op)], to_string(op));
}

std::string repr(FilterCondition condition) {
  return fmt::format("<FilterCondition.{}: '{}'>", condition == FilterCondition::AND ? "AND" : "OR",
                     to_string(condition));
}

std::optional<FilterOperator> filter_operator_from_string(std::string_view value) noexcept {
  // Linear scan with exact, case-sensitive matching, so "EQ" is not found and only "eq" is.
  for (auto op : ALL_FILTER_OPERATORS) {
    if (to_string(op) == value) return op;
  }
  return std::nullopt;
}

std::optional<FilterCondition> filter_condition_from_string(std::string_view value) noexcept {
  if (value == "and") return FilterCondition::AND;
  if (value == "or") return FilterCondition::OR;
  return std::nullopt;
}

FilterClause in_(std::string key, Json values) {
  return FilterClause{.key = std::move(key), .op = FilterOperator::IN, .value = std::move(values)};
}

FilterClause any_(std::string key, Json values) {
  return FilterClause{.key = std::move(key), .op = FilterOperator::ANY, .value = std::move(values)};
}

QueryFilter and_(std::vector<Filter> filters) {
  return QueryFilter{.filters = std::move(filters), .condition = FilterCondition::AND};
}

QueryFilter or_(std::vector<Filter> filters) {
  return QueryFilter{.filters = std::move(filters), .condition = FilterCondition::OR};
}

// True for the array operators that need a list value. ARRAY_CONTAINS is excluded because it also
// accepts a single value.
bool takes_list_value(FilterOperator op) noexcept {
  return op != FilterOperator::ARRAY_CONTAINS && ARRAY_FILTER_OPERATORS.count(op) != 0;
}

void validate_filter(const Filter& filter) {
  // Groups are checked recursively; an empty group passes.
  if (const auto* group = std::get_if<QueryFilter>(&filter)) {
    for (const auto& item : group->filters) validate_filter(item);
    return;
  }
  const auto& clause = std::get<FilterClause>(filter);
  if (clause.key.empty()) invalid("A filter clause has an empty key. Name a metadata field and retry.");
  // Only list-taking operators and text_contains have their value's type checked here; other
  // operators accept any value.
  if (takes_list_value(clause.op) && !clause.value.is_array()) {
    invalid(fmt::format("The value of the '{}' filter on '{}' must be a list. Pass a list of values and retry.",
                        to_string(clause.op), clause.key));
  }
  if (clause.op == FilterOperator::TEXT_CONTAINS && !clause.value.is_string()) {
    invalid(fmt::format("The value of the 'text_contains' filter on '{}' must be a text. Pass a text and retry.",
                        clause.key));
  }
}

void validate_query_options(const QueryOptions& options) {
  // A zero limit passes and only negatives are refused; an absent order_by is fine, but an empty
  // one is refused.
  if (options.limit && *options.limit < 0) {
    invalid(fmt::format("The result limit {} is negative. Pass a limit of zero or more and retry.", *options.limit));
  }
  if (options.order_by && options.order_by->empty()) {
    invalid("The sort field is empty. Name a metadata field to sort by, or none, and retry.");
  }
}

std::optional<Json> resolve_field(const vexl_core::Chunk& chunk, std::string_view key) {
  Json scratch;
  const Json* found = resolve_into(chunk, key, scratch);
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool filter_matches(const Filter& filter, const vexl_core::Chunk& chunk) {
  if (const auto* clause = std::get_if<FilterClause>(&filter)) return clause_matches(*clause, chunk);
  const auto& group = std::get<QueryFilter>(filter);
  // AND over an empty group is true and OR over an empty group is false, since neither loop runs.
  if (group.condition == FilterCondition::AND) {
    for (const auto& item : group.filters) {
      if (!filter_matches(item, chunk)) return false;
    }
    return true;
  }
  for (const auto& item : group.filters) {
    if (filter_matches(item, chunk)) return true;
  }
  return false;
}

void to_json(Json& json, FilterOperator op) { json = std::string(to_string(op)); }

void from_json(const Json& json, FilterOperator& op) {
  // A non-string and an unknown name end in the same error, which lists every operator name in
  // table order.
  auto parsed = json.is_string() ? filter_operator_from_string(json.get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) {
    std::string names;
    for (auto member : ALL_FILTER_OPERATORS) names += (names.empty() ? "" : ", ") + std::string(to_string(member));
    invalid(fmt::format("Unknown filter operator {}. Use one of {} and retry.", vexl_model::py_repr(json), names));
  }
  op = *parsed;
}

void to_json(Json& json, FilterCondition condition) { json = std::string(to_string(condition)); }

void from_json(const Json& json, FilterCondition& condition) {
  auto parsed = json.is_string() ? filter_condition_from_string(json.get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) invalid(fmt::format("Unknown filter condition {}. Use 'and' or 'or' and retry.", vexl_model::py_repr(json)));
  condition = *parsed;
}

void to_json(Json& json, const FilterClause& clause) {
  json = Json::object();
  json["key"] = clause.key;
  json["operator"] = clause.op;
  json["value"] = clause.value;
}

void from_json(const Json& json, FilterClause& clause) {
  if (!json.is_object()) {
    invalid("A filter must be a JSON object: a clause with \"key\" and \"value\", or a group with \"filters\". "
            "Fix the filter and retry.");
  }
  auto key = json.find("key");
  if (key == json.end() || !key->is_string()) {
    invalid("A filter clause needs a text \"key\". Name a metadata field and retry.");
  }
  auto value = json.find("value");
  if (value == json.end()) invalid("A filter clause needs a \"value\". Add the value to compare with and retry.");
  // The value can be any JSON, null included; only its presence is required. An absent "operator"
  // leaves out.op at FilterClause's default.
  FilterClause out{.key = key->get<std::string>(), .value = *value};
  if (auto op = json.find("operator"); op != json.end()) out.op = op->get<FilterOperator>();
  clause = std::move(out);
}

void to_json(Json& json, const QueryFilter& filter) {
  json = Json::object();
  json["filters"] = Json::array();
  for (const auto& item : filter.filters) json["filters"].push_back(filter_to_json(item));
  json["condition"] = filter.condition;
}

void from_json(const Json& json, QueryFilter& filter) {
  // The object check comes first, so find is never called on a non-object.
  auto items = json.is_object() ? json.find("filters") : json.end();
  if (!json.is_object() || items == json.end() || !items->is_array()) {
    invalid("A filter group needs a list under \"filters\". Fix the filter and retry.");
  }
  QueryFilter out;
  for (const auto& item : *items) out.filters.push_back(filter_from_json(item));
  // An absent condition keeps QueryFilter's default.
  if (auto condition = json.find("condition"); condition != json.end()) out.condition = condition->get<FilterCondition>();
  filter = std::move(out);
}

void to_json(Json& json, const QueryOptions& options) {
  json = Json::object();
  // Absent fields are written as null, so the output always holds all three keys.
  json["limit"] = options.limit ? Json(*options.limit) : Json(nullptr);
  json["order_by"] = options.order_by ? Json(*options.order_by) : Json(nullptr);
  json["order_desc"] = options.order_desc;
}

void from_json(const Json& json, QueryOptions& options) {
  if (!json.is_object()) invalid("Query options must be a JSON object. Fix the options and retry.");
  QueryOptions out;
  // A null limit is read the same as a missing one.
  if (auto limit = json.find("limit"); limit != json.end() && !limit->is_null()) {
    if (!limit->is_number_integer()) {
      invalid(fmt::format("The result limit {} is not a whole number. Pass an integer and retry.",
                          vexl_model::py_repr(*limit)));
    }
    // Compared as given: an unsigned 2**64 - 1 read as int64 would be -1.
    if (*vexl_model::py_compare(*limit, Json(0)) < 0) {
      invalid(fmt::format("The result limit {} is negative. Pass a limit of zero or more and retry.", limit->dump()));
    }
    // Limits above the int maximum are refused before get<int>, so e.g. 3000000000 never reaches
    // the conversion.
    if (*vexl_model::py_compare(*limit, Json(std::numeric_limits<int>::max())) > 0) {
      invalid(fmt::format("The result limit {} is too large. Pass a limit of at most {} and retry.", limit->dump(),
                          std::numeric_limits<int>::max()));
    }
    out.limit = limit->get<int>();
  }
  if (auto order_by = json.find("order_by"); order_by != json.end() && !order_by->is_null()) {
    if (!order_by->is_string()) invalid("The sort field must be a text. Name a metadata field and retry.");
    out.order_by = order_by->get<std::string>();
  }
  if (auto desc = json.find("order_desc"); desc != json.end()) {
    if (!desc->is_boolean()) invalid("\"order_desc\" must be true or false. Fix the options and retry.");
    out.order_desc = desc->get<bool>();
  }
  // Reading already enforced a non-negative limit; this also refuses an empty sort field.
  validate_query_options(out);
  options = std::move(out);
}

Json filter_to_json(const Filter& filter) {
  // Each alternative converts through its own to_json, so groups serialize recursively.
  return std::visit([](const auto& f) { return Json(f); }, filter);
}

Filter filter_from_json(const Json& json) {
  // Any object with a "filters" key reads as a group, even one that also has "key" and "value".
  // validate_filter then checks the whole tree, so nested clauses are checked again after their
  // own reads.
  Filter out = json.is_object() && json.contains("filters") ? Filter(json.get<QueryFilter>())
                                                            : Filter(json.get<FilterClause>());
  validate_filter(out);
  return out;
}

std::optional<Filter> optional_filter_from_json(const Json& json) {
  // JSON null means no filter. Any other value, an empty object included, must parse as a filter.
  if (json.is_null()) return std::nullopt;
  return filter_from_json(json);
}

std::optional<QueryOptions> optional_query_options_from_json(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<QueryOptions>();
}

const vexl_model::ModelSpec& FilterClause::spec() {
  using vexl_model::TypeSpec;
  // Built once, on the first call. Its operator names come from OPERATOR_VALUES, so they follow
  // the same order as to_string.
  static const vexl_model::ModelSpec model = [] {
    std::vector<std::string> operators(OPERATOR_VALUES.begin(), OPERATOR_VALUES.end());
    return vexl_model::ModelSpec(
        "FilterClause", {
                            {.name = "key", .type = TypeSpec::str()},
                            {.name = "operator", .type = TypeSpec::str_enum("FilterOperator", std::move(operators)),
                             .default_value = "eq"},
                            {.name = "value", .type = TypeSpec::any()},
                        });
  }();
  return model;
}

const vexl_model::ModelSpec& QueryFilter::spec() {
  using vexl_model::TypeSpec;
  // Each item of "filters" is a clause or a nested group (self). Building this calls
  // FilterClause::spec first.
  static const vexl_model::ModelSpec model(
      "QueryFilter",
      {
          {.name = "filters",
           .type = TypeSpec::list(TypeSpec::union_of({FilterClause::spec().type(), TypeSpec::self()}))},
          {.name = "condition", .type = TypeSpec::str_enum("FilterCondition", {"and", "or"}), .default_value = "and"},
      });
  return model;
}

const vexl_model::ModelSpec& QueryOptions::spec() {
  using vexl_model::TypeSpec;
  // The ge of 0 on limit matches the runtime rule in validate_query_options.
  static const vexl_model::ModelSpec model(
      "QueryOptions",
      {
          {.name = "limit", .type = TypeSpec::optional(TypeSpec::integer(), TypeSpec::UnionStyle::pipe),
           .default_value = nullptr, .ge = 0},
          {.name = "order_by", .type = TypeSpec::optional(TypeSpec::str(), TypeSpec::UnionStyle::pipe),
           .default_value = nullptr},
          {.name = "order_desc", .type = TypeSpec::boolean(), .default_value = false},
      });
  return model;
}

}  // namespace vexl_datastore
