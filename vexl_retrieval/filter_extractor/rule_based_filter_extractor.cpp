/*
 * Implements the rule-based extractor. The constructor compiles pattern strings into regexes,
 * indexes the catalog by name and rejects filter rules whose key or operator the catalog does not
 * allow. `_extract` then runs the query rule, each field rule in order, and the options and params
 * factories. A field value goes from `apply_field_rule` to `resolve_field_value`. With a
 * descriptor, that either coerces a scalar through `coerce_value` or `adapt` and checks its
 * allowed values, or builds a checked list for array operators. Type conversion failures are
 * rethrown as `RetrievalValueError`, with the validation error kept as the cause.
 */
#include "vexl_retrieval/filter_extractor/rule_based_filter_extractor.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::filter_extractor {

namespace {

using vexl_model::py_repr;
using vexl_model::TypeSpec;

// These are compared after the extracted word is lowercased, so "Yes", "TRUE" and "no" all match;
// any other word, such as "maybe", is an error for a bool field.
constexpr std::array<std::string_view, 3> BOOL_TRUE_VALUES{"yes", "true", "1"};
constexpr std::array<std::string_view, 3> BOOL_FALSE_VALUES{"0", "false", "no"};

// Turns a rule variant into its compiled form. A string alternative becomes a `vexl_text::Regex`,
// compiled here so a bad pattern fails at construction; the other alternative, a callable, is
// moved across unchanged.
template <class Compiled, class Rule>
Compiled compile_rule(Rule rule) {
  return std::visit(
      [](auto&& r) -> Compiled {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::string>) {
          return vexl_text::Regex(r);
        } else {
          return std::move(r);
        }
      },
      std::move(rule));
}

// Joins items that are already repr'd in Python list style, e.g. {"'a'", "'b'"} gives "['a', 'b']"
// and an empty vector gives "[]".
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

Json json_list(const std::vector<Json>& values) { return Json(values); }

// Membership is decided by `py_equal`, not by Json's own ==.
bool contains_equal(const std::vector<Json>& values, const Json& value) {
  return std::any_of(values.begin(), values.end(), [&](const Json& v) { return vexl_model::py_equal(v, value); });
}

// The converted value, or a library error saying what could not be
// converted, with the validation error as its cause.
Json adapt(const TypeSpec& type, const Json& value, const std::string& message) {
  try {
    return type.validate(value);
  } catch (const vexl_model::ValidationError&) {
    throw RetrievalValueError(message, std::current_exception());
  }
}

}  // namespace

RuleBasedFilterExtractor::RuleBasedFilterExtractor(RuleBasedFilterConfig rules,
                                                   std::optional<MetadataCatalog> metadata_catalog,
                                                   RetrieverParamsType retrieval_params_type)
    : query_options_(std::move(rules.query_options)),
      catalog_(std::move(metadata_catalog)),
      retrieval_params_type_(retrieval_params_type) {
  // The lookup is built before the rule loop because `descriptor_of` reads it; without a catalog,
  // no key or operator is checked and values later pass through untyped.
  if (catalog_) {
    for (const auto& field : catalog_->fields) catalog_lookup_.insert_or_assign(field.name, field);
  }
  if (rules.query) compiled_query_ = compile_rule<CompiledQueryRule>(std::move(*rules.query));
  for (auto& [key, rule] : rules.query_filter) {
    if (catalog_) {
      const FieldDescriptor* descriptor = descriptor_of(key);
      if (!descriptor) {
        std::vector<std::string> names;
        // The map is sorted, so the valid keys are listed alphabetically in the error.
        for (const auto& [name, _] : catalog_lookup_) names.push_back(py_repr(name));
        throw RetrievalValueError("query_filter key " + py_repr(key) + " is not in metadata_catalog; valid keys: " +
                                  list_repr(names) + ". Use one of the valid keys and retry.");
      }
      const auto& allowed = descriptor->allowed_operators;
      if (std::find(allowed.begin(), allowed.end(), rule.op) == allowed.end()) {
        std::vector<std::string> shown;
        for (auto op : allowed) shown.push_back(vexl_datastore::repr(op));
        throw RetrievalValueError("field " + py_repr(key) + ": operator " + vexl_datastore::repr(rule.op) +
                                  " is not in allowed_operators " + list_repr(shown) +
                                  ". Use one of the allowed operators and retry.");
      }
    }
    // `rule.rule` is copied, not moved, because `rule` itself is moved into `source` next, which
    // keeps its operator for every clause built later.
    CompiledFieldRule compiled = compile_rule<CompiledFieldRule>(rule.rule);
    compiled_fields_.push_back({key, std::move(compiled), std::move(rule)});
  }
}

const FieldDescriptor* RuleBasedFilterExtractor::descriptor_of(const std::string& key) const {
  auto it = catalog_lookup_.find(key);
  return it == catalog_lookup_.end() ? nullptr : &it->second;
}

std::optional<std::string> RuleBasedFilterExtractor::_extract_from_match(const vexl_text::Regex& pattern,
                                                                         const vexl_text::Match& match) {
  // A group named "value" takes precedence over positional groups and is returned by name.
  for (const auto& [name, index] : pattern.groupindex()) {
    if (name == "value") return match.group(index);
  }
  // Otherwise, if any capture group took part, group 1 is returned; with no groups, or none taking
  // part, the whole match is returned.
  for (std::size_t i = 1; i <= match.groups(); ++i) {
    if (match.matched(i)) return match.group(1);
  }
  return match.group(0);
}

std::string RuleBasedFilterExtractor::apply_query_rule(const std::string& input) const {
  const auto no_match = [&] {
    return RetrievalValueError("query rule produced no match for input: " + py_repr(input) +
                               ". Adjust the rule pattern or the input and retry.");
  };
  std::optional<std::string> selected;
  // This is reached only when `compiled_query_` is set, because `_extract` checks that first.
  if (const auto* fn = std::get_if<QueryRuleFn>(&*compiled_query_)) {
    selected = (*fn)(input);
  } else {
    const auto& pattern = std::get<vexl_text::Regex>(*compiled_query_);
    if (auto match = pattern.search(input)) selected = _extract_from_match(pattern, *match);
  }
  // A callable returning nothing, a regex with no match and a selected group that took no part all
  // end here.
  if (!selected) throw no_match();
  // A whitespace-only selection strips to empty and is rejected as well, so the returned query is
  // never blank.
  std::string candidate = vexl_text::strip(*selected);
  if (candidate.empty()) {
    throw RetrievalValueError("query rule extracted empty string from input: " + py_repr(input) +
                              ". Adjust the rule pattern or the input and retry.");
  }
  return candidate;
}

std::optional<Json> RuleBasedFilterExtractor::apply_field_rule(const CompiledFieldRule& rule,
                                                               const std::string& input) const {
  if (const auto* fn = std::get_if<FieldRuleFn>(&rule)) {
    std::optional<Json> value = (*fn)(input);
    // A callable may signal "no value" either with an empty optional or with a Json null; both
    // mean no clause.
    if (value && value->is_null()) return std::nullopt;
    return value;
  }
  const auto& pattern = std::get<vexl_text::Regex>(rule);
  auto match = pattern.search(input);
  if (!match) return std::nullopt;
  auto selected = _extract_from_match(pattern, *match);
  if (!selected) return std::nullopt;
  // Regex output is always a stripped string; typing happens later, in `resolve_scalar_value`.
  return Json(vexl_text::strip(*selected));
}

Json RuleBasedFilterExtractor::resolve_field_value(const std::string& key, const Json& raw,
                                                   const FieldExtractionRule& rule) const {
  const FieldDescriptor* descriptor = descriptor_of(key);
  // Array operators need a catalog descriptor to know the element type; without one, the raw value
  // takes the scalar path unchanged.
  if (descriptor && vexl_datastore::ARRAY_FILTER_OPERATORS.contains(rule.op)) {
    return resolve_collection_value(key, raw, *descriptor);
  }
  Json value = resolve_scalar_value(key, raw, descriptor);
  // Only scalars are checked here; the collection path checks each element itself.
  if (descriptor) validate_field_value(key, value, *descriptor);
  return value;
}

Json RuleBasedFilterExtractor::resolve_scalar_value(const std::string& key, const Json& raw,
                                                    const FieldDescriptor* descriptor) const {
  // Without a catalog entry the value is kept as extracted, whether it is a string or a callable's
  // output.
  if (!descriptor) return raw;
  if (raw.is_string()) return coerce_value(key, raw.get<std::string>(), *descriptor);
  // A callable's own value is checked against the type, not converted.
  adapt(descriptor->python_type, raw,
        "field " + py_repr(key) + ": callable returned " + py_repr(raw) + ", expected " +
            descriptor->python_type.repr() + ". Provide a value of the expected type and retry.");
  return raw;
}

Json RuleBasedFilterExtractor::coerce_value(const std::string& key, const std::string& raw,
                                            const FieldDescriptor& descriptor) const {
  const std::string message = "field " + py_repr(key) + ": extracted value " + py_repr(raw) +
                              " cannot be coerced to " + descriptor.python_type.repr() +
                              ". Provide a value of the expected type and retry.";
  // Bools are matched against the word lists here rather than left to the type adapter, e.g. "No"
  // lowers to "no" and gives false.
  if (descriptor.python_type.kind() == TypeSpec::Kind::boolean) {
    const std::string word = vexl_text::lower(raw);
    const auto is = [&](const auto& words) { return std::find(words.begin(), words.end(), word) != words.end(); };
    if (is(BOOL_TRUE_VALUES)) return true;
    if (is(BOOL_FALSE_VALUES)) return false;
    throw RetrievalValueError(message);
  }
  // Other types go through the adapter, e.g. "42" for an int field gives 42, while "abc" raises
  // with `message`.
  return adapt(descriptor.python_type, raw, message);
}

void RuleBasedFilterExtractor::validate_field_value(const std::string& key, const Json& value,
                                                    const FieldDescriptor& descriptor) const {
  if (descriptor.allowed_values && !contains_equal(*descriptor.allowed_values, value)) {
    throw RetrievalValueError("field " + py_repr(key) + ": extracted value " + py_repr(value) +
                              " is not in allowed_values " + py_repr(json_list(*descriptor.allowed_values)) +
                              ". Use one of the allowed values and retry.");
  }
}

Json RuleBasedFilterExtractor::resolve_collection_value(const std::string& key, const Json& raw,
                                                        const FieldDescriptor& descriptor) const {
  // A `list[X]` field holds X items: each element is one of them.
  const TypeSpec& declared = descriptor.python_type;
  // For `list[str]` the element type is str; an unparametrised list or a scalar type is used as it
  // stands.
  const TypeSpec element_type =
      declared.kind() == TypeSpec::Kind::list && declared.parametrised() ? declared.args().front() : declared;
  // A single extracted value becomes a one-item list, e.g. "urgent" gives ["urgent"]; an array
  // from a callable is converted element by element.
  const Json items = raw.is_array() ? raw : Json::array({raw});
  Json out = Json::array();
  for (const Json& item : items) {
    Json converted = adapt(element_type, item,
                           "field " + py_repr(key) + ": list element " + py_repr(item) + " cannot be coerced to " +
                               element_type.repr() + ". Provide a value of the expected type and retry.");
    // Each element is checked after conversion, so the allowed values are compared against the
    // typed item.
    if (descriptor.allowed_values && !contains_equal(*descriptor.allowed_values, converted)) {
      throw RetrievalValueError("field " + py_repr(key) + ": list element " + py_repr(converted) +
                                " is not in allowed_values " + py_repr(json_list(*descriptor.allowed_values)) +
                                ". Use only allowed values and retry.");
    }
    out.push_back(std::move(converted));
  }
  return out;
}

vexl_core::awaitable<FilterExtractionResult> RuleBasedFilterExtractor::_extract(std::string query, History) {
  FilterExtractionResult result;
  // The field rules below still run on the raw `query`, not on the extracted query text.
  result.query = compiled_query_ ? apply_query_rule(query) : vexl_text::strip(query);

  vexl_datastore::QueryFilter group;
  for (const auto& field : compiled_fields_) {
    std::optional<Json> raw = apply_field_rule(field.rule, query);
    if (!raw) continue;
    group.filters.emplace_back(vexl_datastore::FilterClause{
        .key = field.key, .op = field.source.op, .value = resolve_field_value(field.key, *raw, field.source)});
  }
  // An input on which no field rule matches leaves `query_filter` unset rather than holding an
  // empty group.
  if (!group.filters.empty()) result.query_filter = std::move(group);

  if (query_options_) {
    std::optional<vexl_datastore::QueryOptions> options = query_options_(query);
    // An empty optional from the options callable is an error, unlike one from a field rule, which
    // only drops a clause.
    if (!options) {
      throw RetrievalTypeError(
          "The query_options callable returned an unsupported value. Return valid query options and retry.");
    }
    result.query_options = std::move(*options);
  }
  // The params are made fresh on each call, so no two results share retriever params.
  if (retrieval_params_type_) result.retriever_params = default_retriever_params(*retrieval_params_type_);
  co_return result;
}

}  // namespace vexl_retrieval::filter_extractor
