#pragma once
// What filter extractors produce and what they read.
//
//   FilterExtractionResult   the query to search with, a metadata filter,
//                            query options and parameters for one retriever kind
//   *RetrieverParams         the parameters of one retriever kind, told apart
//                            by their `retriever_type` tag (`RetrieverParams`)
//   FieldDescriptor          one filterable metadata field: its path, value
//                            type, allowed values and operators
//   MetadataCatalog          the filterable fields of one index, by hand or
//                            reflected from a document model (`from_pydantic`)
//   RuleBasedFilterConfig    the rules of the rule-based extractor: one for the
//                            query, one per filter field, one for the options
//
// Each model has a `spec()`: its data model, whose JSON Schema (titles,
// descriptions, bounds) is what a language model reads. `from_json` validates
// through the spec, as laxly as the host's data models do, then converts;
// a failure raises `vexl_model::ValidationError`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_datastore/filters.hpp"
#include "vexl_model/types.hpp"
#include "vexl_text/regex.hpp"

namespace vexl_retrieval::filter_extractor {

using Json = nlohmann::ordered_json;

// ---- retriever parameters ------------------------------------------------------

struct VectorRetrieverParams {
  static constexpr std::string_view retriever_type = "vector";
  std::optional<std::int64_t> top_k = {};
  std::optional<double> threshold = {};

  static const vexl_model::ModelSpec& spec();
  static VectorRetrieverParams from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const VectorRetrieverParams&, const VectorRetrieverParams&) = default;
};

struct FulltextRetrieverParams {
  static constexpr std::string_view retriever_type = "fulltext";
  std::optional<std::int64_t> top_k = {};
  std::optional<std::string> strategy = {};
  std::optional<double> k1 = {};
  std::optional<double> b = {};

  static const vexl_model::ModelSpec& spec();
  static FulltextRetrieverParams from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const FulltextRetrieverParams&, const FulltextRetrieverParams&) = default;
};

struct HybridRetrieverParams {
  static constexpr std::string_view retriever_type = "hybrid";
  std::optional<std::int64_t> top_k = {};
  std::optional<double> threshold = {};

  static const vexl_model::ModelSpec& spec();
  static HybridRetrieverParams from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const HybridRetrieverParams&, const HybridRetrieverParams&) = default;
};

struct QuestraRetrieverParams {
  static constexpr std::string_view retriever_type = "questra";
  std::optional<std::int64_t> top_k = {};
  // One site or several.
  std::optional<std::variant<std::string, std::vector<std::string>>> site = {};
  std::optional<std::string> result_type = {};
  std::optional<std::int64_t> snippet_count = {};

  static const vexl_model::ModelSpec& spec();
  static QuestraRetrieverParams from_json(const Json& json);
  Json to_json() const;
  friend bool operator==(const QuestraRetrieverParams&, const QuestraRetrieverParams&) = default;
};

// Parameters of one retriever kind, chosen by the `retriever_type` tag; a
// value without a tag, or with an unknown one, is refused.
using RetrieverParams =
    std::variant<VectorRetrieverParams, FulltextRetrieverParams, HybridRetrieverParams, QuestraRetrieverParams>;

enum class RetrieverKind { vector, fulltext, hybrid, questra };
// One retriever kind, or none: no retriever parameters are produced.
using RetrieverParamsType = std::optional<RetrieverKind>;

const vexl_model::ModelSpec& retriever_params_spec(RetrieverKind kind);
// The kind's parameters with every field unset.
RetrieverParams default_retriever_params(RetrieverKind kind);
// The tagged union of the four models.
const vexl_model::TypeSpec& retriever_params_type();
RetrieverParams retriever_params_from_json(const Json& json);
Json retriever_params_to_json(const RetrieverParams& params);

// ---- the extraction result -----------------------------------------------------

struct FilterExtractionResult {
  std::string query = {};
  std::optional<vexl_datastore::QueryFilter> query_filter = {};
  vexl_datastore::QueryOptions query_options = {};
  std::optional<RetrieverParams> retriever_params = {};

  static const vexl_model::ModelSpec& spec();
  // A clause holding a single value where the stores need a list (IN, NIN,
  // ANY, ALL) gets that value as a one-element list.
  static FilterExtractionResult from_json(const Json& json);
  // Converts a value already validated by `spec()` or a model derived from
  // it, as `from_json` does.
  static FilterExtractionResult from_validated(const Json& json);
  Json to_json() const;
  friend bool operator==(const FilterExtractionResult&, const FilterExtractionResult&) = default;
};

// ---- metadata catalog ------------------------------------------------------------

// The keyword names of a descriptor's fields.
struct FieldKey {
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view PYTHON_TYPE = "python_type";
  static constexpr std::string_view ALLOWED_VALUES = "allowed_values";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view ALLOWED_OPERATORS = "allowed_operators";
  static constexpr std::string_view EXAMPLE_VALUES = "example_values";
};

struct FieldDescriptorOptions {
  std::optional<std::string> description = {};
  std::optional<std::vector<Json>> allowed_values = {};
  // Every operator, in declaration order, when not given.
  std::optional<std::vector<vexl_datastore::FilterOperator>> allowed_operators = {};
  std::optional<std::vector<Json>> example_values = {};
};

struct FieldDescriptor {
  // Raises `vexl_model::ValidationError` when `python_type` has no JSON
  // Schema; its first error carries the `RetrievalValueError` saying so.
  FieldDescriptor(std::string name, vexl_model::TypeSpec python_type, FieldDescriptorOptions options = {});

  std::string name;  // dotted path in the index ("metadata.department")
  vexl_model::TypeSpec python_type;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> allowed_values;
  std::vector<vexl_datastore::FilterOperator> allowed_operators;
  std::optional<std::vector<Json>> example_values;

  // `python_type` is written as its bare name: "str", "list", "Literal", "Meta".
  Json to_json() const;
};

struct MetadataCatalog {
  std::vector<FieldDescriptor> fields = {};

  // One descriptor per field of the model found at the dotted `prefix`
  // of `model`, in field order; the first field that fails aborts.
  static MetadataCatalog from_pydantic(const vexl_model::ModelSpec& model, const std::string& prefix);
  static vexl_model::ModelSpec _resolve_prefix_to_submodel(const vexl_model::ModelSpec& model,
                                                          const std::string& prefix);
  // An optional type unwrapped to its one other member; anything else as is.
  static std::optional<vexl_model::TypeSpec> _resolve_field_annotation(
      const std::optional<vexl_model::TypeSpec>& annotation);
  // The descriptor type and the allowed values of a field type.
  static std::pair<vexl_model::TypeSpec, std::optional<std::vector<Json>>> _map_type(
      const std::optional<vexl_model::TypeSpec>& type);

  Json to_json() const;
};

// ---- rules of the rule-based extractor ------------------------------------------

// Takes the raw input; nothing means no match.
using QueryRuleFn = std::function<std::optional<std::string>(const std::string&)>;
// A compiled pattern (keeps its own flags), a pattern string (compiled once,
// without flags) or a callable.
using ExtractorRule = std::variant<vexl_text::Regex, std::string, QueryRuleFn>;

// Takes the raw input; nothing, or JSON null, means no match.
using FieldRuleFn = std::function<std::optional<Json>(const std::string&)>;

struct FieldExtractionRule {
  std::variant<vexl_text::Regex, std::string, FieldRuleFn> rule;
  vexl_datastore::FilterOperator op = vexl_datastore::FilterOperator::EQ;  // the clause's "operator"
};

// Takes the raw input; nothing is refused with `RetrievalTypeError`.
using QueryOptionsFn = std::function<std::optional<vexl_datastore::QueryOptions>(const std::string&)>;

struct RuleBasedFilterConfig {
  // None: the query is the input without surrounding white space.
  std::optional<ExtractorRule> query = {};
  // One rule per field key; their order is the order of the clauses.
  std::vector<std::pair<std::string, FieldExtractionRule>> query_filter = {};
  // None: default query options.
  QueryOptionsFn query_options = {};
};

}  // namespace vexl_retrieval::filter_extractor
