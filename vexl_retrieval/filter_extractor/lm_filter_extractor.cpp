/*
 * Builds and runs the language-model extractor that the metadata catalog constrains. At
 * construction the invoker gets the default prompt if it has none, and the result model is chosen
 * in order: the invoker's response schema, then the option, then a model generated from the
 * catalog. In the generated model each field gives a numbered clause model, and all of them are
 * gathered into a filter group that can hold itself. At extraction the query is the one prompt
 * variable and the history becomes the call history. The structured answer is validated into the
 * chosen model and then turned into a typed result.
 */
#include "vexl_retrieval/filter_extractor/lm_filter_extractor.hpp"

#include <algorithm>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::filter_extractor {

namespace {

using vexl_model::Field;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// A null invoker, or one that already has a prompt, is returned unchanged; only a promptless
// invoker gets the two default templates bound.
vexl_inference::LMInvokerPtr with_default_prompt(vexl_inference::LMInvokerPtr invoker) {
  if (!invoker || invoker->prompt()) return invoker;
  return vexl_inference::bind_prompt(std::move(invoker),
                                     vexl_inference::PromptTemplate(std::string(DEFAULT_SYSTEM_TEMPLATE),
                                                                    std::string(DEFAULT_USER_TEMPLATE)));
}

// The schema as the host prints it in a message: a model as its class, a
// JSON Schema document as the mapping it is.
std::string schema_repr(const vexl_inference::ResponseSchema& schema) {
  return schema.model() ? schema.model()->type().repr() : vexl_model::py_repr(schema.json_schema());
}

bool is_result_model(const vexl_inference::ResponseSchema& schema) {
  // A JSON Schema document has no model, so it always fails this test, as does a model not derived
  // from the result spec.
  return schema.model() && schema.model()->derives_from(FilterExtractionResult::spec());
}

ModelSpec resolve_request_class(const vexl_inference::LMInvokerPtr& invoker, const MetadataCatalog& catalog,
                                const LMFilterExtractorOptions& options) {
  // The invoker's schema is looked at first and, when it is present, the option is never
  // consulted, even if the option itself would be refused.
  if (invoker && invoker->response_schema()) {
    const auto& schema = *invoker->response_schema();
    if (!is_result_model(schema)) {
      throw RetrievalValueError("lm_invoker.response_schema must be a subclass of FilterExtractionResult, got " +
                                schema_repr(schema) + ". Use a schema that matches the invoker and retry.");
    }
    return *schema.model();
  }
  if (options.response_schema) {
    if (!is_result_model(*options.response_schema)) {
      throw RetrievalValueError("response_schema must be a subclass of FilterExtractionResult, got " +
                                schema_repr(*options.response_schema) +
                                ". Use a FilterExtractionResult subclass and retry.");
    }
    return *options.response_schema->model();
  }
  // Reached only when neither side has a schema; errors about catalog fields surface here, out of
  // the constructor.
  return LMFilterExtractor::_build_constrained_request_class(catalog, options.retrieval_params_type);
}

}  // namespace

// In the initializer `metadata_catalog` is the member, already set because it is declared before
// `constrained_request_class_`; the resolution reads the invoker parameter as it was passed in.
LMFilterExtractor::LMFilterExtractor(vexl_inference::LMInvokerPtr lm_invoker, MetadataCatalog metadata_catalog_,
                                     LMFilterExtractorOptions options)
    : vexl_inference::LMComponent(with_default_prompt(lm_invoker)),
      metadata_catalog(std::move(metadata_catalog_)),
      retrieval_params_type(options.retrieval_params_type),
      constrained_request_class_(resolve_request_class(lm_invoker, metadata_catalog, options)) {}

ModelSpec LMFilterExtractor::_build_clause_model(std::size_t idx, const FieldDescriptor& field) {
  // An empty operator list or an empty allowed-value list would give a clause that no answer can
  // fill, so both are refused; an absent value list means any value of the field's type.
  if (field.allowed_operators.empty()) {
    throw RetrievalValueError("The catalog field " + vexl_model::py_repr(field.name) +
                              " allows no operator. Allow at least one operator on the field and retry.");
  }
  if (field.allowed_values && field.allowed_values->empty()) {
    throw RetrievalValueError("The catalog field " + vexl_model::py_repr(field.name) +
                              " has an empty list of allowed values. Allow at least one value, or none for no "
                              "restriction, and retry.");
  }
  // One collection operator among the allowed ones is enough to let the value be a list under
  // every allowed operator of the field: with {IN, EQ}, `eq` with ["InfoSec", "HR"] validates.
  const bool collection = std::any_of(field.allowed_operators.begin(), field.allowed_operators.end(),
                                      [](auto op) { return vexl_datastore::ARRAY_FILTER_OPERATORS.contains(op); });
  std::vector<Json> operators;
  // Operators become their wire strings, such as `eq`, which are the only literals the clause's
  // `operator` accepts.
  for (auto op : field.allowed_operators) operators.emplace_back(std::string(vexl_datastore::to_string(op)));
  // With allowed values the value is a literal of those values; otherwise it is the field's own
  // type, for example an integer for a year field.
  const TypeSpec single = field.allowed_values ? TypeSpec::literal(*field.allowed_values) : field.python_type;
  const TypeSpec value =
      collection ? TypeSpec::union_of({single, TypeSpec::list(single)}, TypeSpec::UnionStyle::typing) : single;
  // The index in the name keeps the clause models distinct, so the first catalog field gives
  // `_Clause_0`, the second `_Clause_1`.
  return vexl_datastore::FilterClause::spec().derive(
      "_Clause_" + std::to_string(idx), {
                                            {.name = "key", .type = TypeSpec::literal({field.name})},
                                            {.name = "operator", .type = TypeSpec::literal(std::move(operators))},
                                            {.name = "value", .type = value},
                                        });
}

std::pair<TypeSpec, Json> LMFilterExtractor::_build_constrained_query_filter(
    const std::vector<ModelSpec>& clause_models) {
  // With no catalog fields the filter type is None, so only a null or absent `query_filter`
  // validates, and even an empty group fails.
  if (clause_models.empty()) return {TypeSpec::none(), nullptr};
  std::vector<TypeSpec> items;
  for (const auto& model : clause_models) items.push_back(model.type());
  // `self()` lets a group contain groups of its own type, so the nesting can go to any depth.
  items.push_back(TypeSpec::self());
  const ModelSpec group = vexl_datastore::QueryFilter::spec().derive(
      "_ConstrainedQueryFilter",
      {{.name = "filters", .type = TypeSpec::list(TypeSpec::union_of(std::move(items), TypeSpec::UnionStyle::typing))}});
  // Optional with a null default, so an answer may leave the filter out entirely.
  return {TypeSpec::optional(group.type()), nullptr};
}

ModelSpec LMFilterExtractor::_build_constrained_request_class(const MetadataCatalog& catalog,
                                                              RetrieverParamsType retrieval_params_type) {
  std::vector<ModelSpec> clauses;
  // Catalog order gives the indices, so field i always becomes `_Clause_i`.
  for (std::size_t i = 0; i < catalog.fields.size(); ++i) clauses.push_back(_build_clause_model(i, catalog.fields[i]));
  auto [filter_type, filter_default] = _build_constrained_query_filter(clauses);
  std::vector<Field> overrides{{.name = "query_filter", .type = filter_type, .default_value = filter_default}};
  // When a retriever kind is given, `retriever_params` is narrowed to the parameter model of that
  // kind; otherwise no override for it is added.
  if (retrieval_params_type) {
    overrides.push_back({.name = "retriever_params",
                         .type = TypeSpec::optional(retriever_params_spec(*retrieval_params_type).type()),
                         .default_value = nullptr});
  }
  return FilterExtractionResult::spec().derive("_ConstrainedFilterExtractionResult", std::move(overrides));
}

vexl_core::awaitable<FilterExtractionResult> LMFilterExtractor::_extract(std::string query, History history) {
  // `query` is the only variable, matching `prompt_vars` and the `{query}` placeholder in the
  // default user template.
  vexl_inference::PromptVariables variables = Json::object();
  variables["query"] = std::move(query);
  // A missing history is sent as an empty one.
  vexl_inference::LMCallOptions options{.history = history.value_or(std::vector<vexl_inference::Message>{})};
  const vexl_inference::LMOutput output = co_await _invoke_lm(std::move(variables), std::move(options));
  const Json structured = _parse_structured_output(output);
  // Null means the reply carried no structured part; the two errors tell apart a model that was
  // never asked for the schema and one that ignored it.
  if (structured.is_null()) {
    if (!lm_invoker()->response_schema()) {
      // Over a real chat server the model was never asked for the schema.
      throw RetrievalValueError(
          "The language model did not return a structured output: its invoker has no response schema, so the "
          "model was not asked for one. Build the extractor with LMFilterExtractor::from_metadata_catalog, or give "
          "the invoker the result model as its response schema, and retry.");
    }
    throw RetrievalValueError(
        "The language model did not return a structured output. Use a language model that supports structured "
        "output and retry.");
  }
  Json validated;
  try {
    // Keys, operators and values outside the catalog fail here even when the invoker itself did
    // not check the reply against a schema.
    validated = constrained_request_class_.validate(structured);
  } catch (const vexl_model::ValidationError& e) {
    // The same faults, under the public name of the result.
    throw vexl_model::ValidationError(vexl_inference::public_model_name(constrained_request_class_), e.errors());
  }
  // Only the plain result type leaves this method; the internal constrained model is used for
  // validation alone.
  co_return FilterExtractionResult::from_validated(validated);
}

}  // namespace vexl_retrieval::filter_extractor
