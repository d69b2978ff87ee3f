/*
 * Defines the typed records behind filter extraction and the checks that build them. Each of the
 * four retriever parameter structs has a ModelSpec built once on first use, whose validate runs
 * before a per-type reader copies fields into the struct; to_json writes every field back, with
 * null for unset ones. A tagged union keyed on "retriever_type" chooses among them for
 * FilterExtractionResult, which reads a validated document and wraps a single value under a
 * list-taking operator into a one-element list. MetadataCatalog::from_pydantic walks a dotted
 * prefix to a submodel, maps each field's type, and merges extra schema data into
 * FieldDescriptors. Bad descriptor data is raised as a ValidationError with a location path.
 */
#include "vexl_retrieval/filter_extractor/schema.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::filter_extractor {

namespace {

using vexl_datastore::FilterOperator;
using vexl_model::Field;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// Python's `Field(description=...)` docstring form: the first line, an empty
// line, "Attributes:" and one indented line per field.
std::string attributes_doc(std::string_view first, std::initializer_list<std::string_view> fields) {
  // Example: attributes_doc("A.", {"x: y"}) gives "A.\n\nAttributes:\n    x: y", with each field
  // line indented four spaces.
  std::string out = fmt::format("{}\n\nAttributes:", first);
  for (auto line : fields) out += fmt::format("\n    {}", line);
  return out;
}

// The pipe style makes the type read as "int | None" rather than the typing form.
TypeSpec optional_of(TypeSpec type) { return TypeSpec::optional(std::move(type), TypeSpec::UnionStyle::pipe); }

// A one-value literal that also defaults to its value, so validation accepts a missing tag but
// refuses any other tag.
Field tag_field(std::string_view tag) {
  return {.name = "retriever_type", .type = TypeSpec::literal({std::string(tag)}), .default_value = std::string(tag)};
}
// top_k is null or an integer greater than 0, and threshold is null or a number in [0, 1].
Field top_k_field() { return {.name = "top_k", .type = optional_of(TypeSpec::integer()), .default_value = nullptr, .gt = 0}; }
Field threshold_field() {
  return {.name = "threshold", .type = optional_of(TypeSpec::number()), .default_value = nullptr, .ge = 0, .le = 1};
}
// Any other optional field defaults to null.
Field optional_field(std::string name, TypeSpec type) {
  return {.name = std::move(name), .type = optional_of(std::move(type)), .default_value = nullptr};
}

// A validated integer; the model's lax validation admits any size.
std::optional<std::int64_t> opt_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // An unsigned value above the int64 maximum, such as 9223372036854775808, cannot be held in
  // int64_t, so it is refused with the limit stated instead of being converted.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw RetrievalValueError(
        fmt::format("The value {} is too large. Pass a value of at most {} and retry.", value.dump(),
                    std::numeric_limits<std::int64_t>::max()));
  }
  return value.get<std::int64_t>();
}
std::optional<double> opt_double(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<double>();
}
std::optional<std::string> opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}
// Turns an empty optional into JSON null and a set one into its value, so every key is always
// present in to_json output.
template <class T>
Json opt_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Each specialisation reads JSON already returned by a spec's validate, so field types have been
// checked before get is called.
template <class Params>
Params params_from_validated(const Json& json);

template <>
VectorRetrieverParams params_from_validated(const Json& json) {
  return {.top_k = opt_int(json["top_k"]), .threshold = opt_double(json["threshold"])};
}
template <>
FulltextRetrieverParams params_from_validated(const Json& json) {
  return {.top_k = opt_int(json["top_k"]),
          .strategy = opt_string(json["strategy"]),
          .k1 = opt_double(json["k1"]),
          .b = opt_double(json["b"])};
}
template <>
HybridRetrieverParams params_from_validated(const Json& json) {
  return {.top_k = opt_int(json["top_k"]), .threshold = opt_double(json["threshold"])};
}
template <>
QuestraRetrieverParams params_from_validated(const Json& json) {
  QuestraRetrieverParams out{.top_k = opt_int(json["top_k"]),
                             .result_type = opt_string(json["result_type"]),
                             .snippet_count = opt_int(json["snippet_count"])};
  // site may be a string or a list of strings. Any other value, null included, leaves it unset.
  if (const Json& site = json["site"]; site.is_string()) {
    out.site = site.get<std::string>();
  } else if (site.is_array()) {
    out.site = site.get<std::vector<std::string>>();
  }
  return out;
}

// The union has already checked the tag, so any tag other than the first three can only be the
// Questra one.
RetrieverParams retriever_params_from_validated(const Json& json) {
  const auto& tag = json.at("retriever_type").get_ref<const std::string&>();
  if (tag == VectorRetrieverParams::retriever_type) return params_from_validated<VectorRetrieverParams>(json);
  if (tag == FulltextRetrieverParams::retriever_type) return params_from_validated<FulltextRetrieverParams>(json);
  if (tag == HybridRetrieverParams::retriever_type) return params_from_validated<HybridRetrieverParams>(json);
  return params_from_validated<QuestraRetrieverParams>(json);
}

}  // namespace

// ---- retriever parameters ------------------------------------------------------

const ModelSpec& VectorRetrieverParams::spec() {
  // A function-local static is built once, on first call and safely across threads, and the
  // returned reference stays valid for the life of the program. The same holds for each spec
  // below.
  static const ModelSpec model(
      "VectorRetrieverParams", {tag_field(retriever_type), top_k_field(), threshold_field()},
      {.description = attributes_doc("Parameters for VectorRetriever.retrieve().",
                                     {R"(retriever_type (Literal["vector"]): The type of retriever.)",
                                      "top_k (int | None): The number of top results to return. Must be > 0.",
                                      "threshold (float | None): The threshold for similarity score. Must be in [0, 1]."})});
  return model;
}

const ModelSpec& FulltextRetrieverParams::spec() {
  static const ModelSpec model(
      "FulltextRetrieverParams",
      {tag_field(retriever_type), top_k_field(), optional_field("strategy", TypeSpec::str()),
       optional_field("k1", TypeSpec::number()), optional_field("b", TypeSpec::number())},
      {.description = attributes_doc("Parameters for FulltextRetriever.retrieve().",
                                     {R"(retriever_type (Literal["fulltext"]): The type of retriever.)",
                                      "top_k (int | None): The number of top results to return. Must be > 0.",
                                      "strategy (str | None): The strategy for full-text search.",
                                      "k1 (float | None): The k1 parameter for BM25.",
                                      "b (float | None): The b parameter for BM25."})});
  return model;
}

const ModelSpec& HybridRetrieverParams::spec() {
  static const ModelSpec model(
      "HybridRetrieverParams", {tag_field(retriever_type), top_k_field(), threshold_field()},
      {.description = attributes_doc("Parameters for HybridRetriever.retrieve().",
                                     {R"(retriever_type (Literal["hybrid"]): The type of retriever.)",
                                      "top_k (int | None): The number of top results to return. Must be > 0.",
                                      "threshold (float | None): The threshold for similarity score. Must be in [0, 1]."})});
  return model;
}

const ModelSpec& QuestraRetrieverParams::spec() {
  static const ModelSpec model(
      "QuestraRetrieverParams",
      {tag_field(retriever_type), top_k_field(),
       optional_field("site", TypeSpec::union_of({TypeSpec::str(), TypeSpec::list(TypeSpec::str())})),
       optional_field("result_type", TypeSpec::str()),
       {.name = "snippet_count", .type = optional_of(TypeSpec::integer()), .default_value = nullptr, .gt = 0}},
      {.description = attributes_doc("Parameters for QuestraWebRetriever.retrieve().",
                                     {R"(retriever_type (Literal["questra"]): The type of retriever.)",
                                      "top_k (int | None): The number of top results to return. Must be > 0.",
                                      "site (str | list[str] | None): The site to search.",
                                      "result_type (str | None): The type of result.",
                                      "snippet_count (int | None): The number of snippets to return. Must be > 0."})});
  return model;
}

// Validation runs first, so range limits such as top_k > 0 are enforced before the reader copies
// values out.
VectorRetrieverParams VectorRetrieverParams::from_json(const Json& json) {
  return params_from_validated<VectorRetrieverParams>(spec().validate(json));
}
FulltextRetrieverParams FulltextRetrieverParams::from_json(const Json& json) {
  return params_from_validated<FulltextRetrieverParams>(spec().validate(json));
}
HybridRetrieverParams HybridRetrieverParams::from_json(const Json& json) {
  return params_from_validated<HybridRetrieverParams>(spec().validate(json));
}
QuestraRetrieverParams QuestraRetrieverParams::from_json(const Json& json) {
  return params_from_validated<QuestraRetrieverParams>(spec().validate(json));
}

Json VectorRetrieverParams::to_json() const {
  return {{"retriever_type", retriever_type}, {"top_k", opt_json(top_k)}, {"threshold", opt_json(threshold)}};
}
Json FulltextRetrieverParams::to_json() const {
  return {{"retriever_type", retriever_type}, {"top_k", opt_json(top_k)}, {"strategy", opt_json(strategy)},
          {"k1", opt_json(k1)},                {"b", opt_json(b)}};
}
Json HybridRetrieverParams::to_json() const {
  return {{"retriever_type", retriever_type}, {"top_k", opt_json(top_k)}, {"threshold", opt_json(threshold)}};
}
Json QuestraRetrieverParams::to_json() const {
  Json site_json = nullptr;
  // The variant is written as whichever alternative it holds: a JSON string or an array of
  // strings.
  if (site) site_json = std::visit([](const auto& s) { return Json(s); }, *site);
  return {{"retriever_type", retriever_type},
          {"top_k", opt_json(top_k)},
          {"site", std::move(site_json)},
          {"result_type", opt_json(result_type)},
          {"snippet_count", opt_json(snippet_count)}};
}

// The switch covers every enumerator. The throw after it handles only a value outside them, such
// as an integer cast to RetrieverKind.
const ModelSpec& retriever_params_spec(RetrieverKind kind) {
  switch (kind) {
    case RetrieverKind::vector: return VectorRetrieverParams::spec();
    case RetrieverKind::fulltext: return FulltextRetrieverParams::spec();
    case RetrieverKind::hybrid: return HybridRetrieverParams::spec();
    case RetrieverKind::questra: return QuestraRetrieverParams::spec();
  }
  throw RetrievalValueError("The retriever kind is unknown. Pass a known retriever kind and retry.");
}

RetrieverParams default_retriever_params(RetrieverKind kind) {
  switch (kind) {
    case RetrieverKind::vector: return VectorRetrieverParams{};
    case RetrieverKind::fulltext: return FulltextRetrieverParams{};
    case RetrieverKind::hybrid: return HybridRetrieverParams{};
    case RetrieverKind::questra: return QuestraRetrieverParams{};
  }
  throw RetrievalValueError("The retriever kind is unknown. Pass a known retriever kind and retry.");
}

// Built once from the four specs, with "retriever_type" choosing which spec validates a document.
const TypeSpec& retriever_params_type() {
  static const TypeSpec type =
      TypeSpec::tagged_union({VectorRetrieverParams::spec(), FulltextRetrieverParams::spec(),
                              HybridRetrieverParams::spec(), QuestraRetrieverParams::spec()},
                             "retriever_type");
  return type;
}

// The union's validation picks and checks the spec from the tag, and the dispatcher then builds
// the matching struct.
RetrieverParams retriever_params_from_json(const Json& json) {
  return retriever_params_from_validated(retriever_params_type().validate(json));
}

Json retriever_params_to_json(const RetrieverParams& params) {
  return std::visit([](const auto& p) { return p.to_json(); }, params);
}

// ---- the extraction result -----------------------------------------------------

const ModelSpec& FilterExtractionResult::spec() {
  // Only query is required. query_options defaults to a default-built QueryOptions, and the other
  // two default to null.
  static const ModelSpec model(
      "FilterExtractionResult",
      {
          {.name = "query", .type = TypeSpec::str()},
          optional_field("query_filter", vexl_datastore::QueryFilter::spec().type()),
          {.name = "query_options",
           .type = vexl_datastore::QueryOptions::spec().type(),
           .default_factory = [] { return Json(vexl_datastore::QueryOptions{}); }},
          optional_field("retriever_params", retriever_params_type()),
      },
      {.description = attributes_doc("Typed output of BaseFilterExtractor.extract().",
                                     {"query (str): The extracted query string.",
                                      "query_filter (QueryFilter | None): The extracted query filter.",
                                      "query_options (QueryOptions): The extracted query options.",
                                      "retriever_params (RetrieverParams | None): The extracted retriever parameters."})});
  return model;
}

// Validation fills defaults and checks types before from_validated reads the fields.
FilterExtractionResult FilterExtractionResult::from_json(const Json& json) { return from_validated(spec().validate(json)); }

namespace {

// A single value with a collection operator is that one value (the schema a
// model reads admits it); the stores take it as a one-element list.
Json list_single_values(Json filter) {
  if (auto items = filter.find("filters"); items != filter.end() && items->is_array()) {
    for (auto& item : *items) item = list_single_values(std::move(item));
    return filter;
  }
  const auto op = filter.find("operator");
  const auto value = filter.find("value");
  // A node with no string operator or no value, or whose value is already an array, is not a leaf
  // to rewrite.
  if (op == filter.end() || !op->is_string() || value == filter.end() || value->is_array()) return filter;
  const auto parsed = vexl_datastore::filter_operator_from_string(op->get_ref<const std::string&>());
  if (parsed && vexl_datastore::takes_list_value(*parsed)) *value = Json::array({std::move(*value)});
  return filter;
}

}  // namespace

// list_single_values takes its argument by value, so the validated input is copied and never
// changed.
FilterExtractionResult FilterExtractionResult::from_validated(const Json& json) {
  FilterExtractionResult out{.query = json.at("query").get<std::string>()};
  if (const Json& filter = json.at("query_filter"); !filter.is_null()) {
    out.query_filter = list_single_values(filter).get<vexl_datastore::QueryFilter>();
  }
  out.query_options = json.at("query_options").get<vexl_datastore::QueryOptions>();
  if (const Json& params = json.at("retriever_params"); !params.is_null()) {
    out.retriever_params = retriever_params_from_validated(params);
  }
  return out;
}

// The filter is written as held, so a single value under IN stays single here and is wrapped only
// when read back through from_json.
Json FilterExtractionResult::to_json() const {
  return {{"query", query},
          {"query_filter", query_filter ? Json(*query_filter) : Json(nullptr)},
          {"query_options", Json(query_options)},
          {"retriever_params", retriever_params ? retriever_params_to_json(*retriever_params) : Json(nullptr)}};
}

// ---- metadata catalog ------------------------------------------------------------

namespace {

// The host reports a failing field check as one "value_error" item that
// carries the raised error.
[[noreturn]] void refuse_descriptor(vexl_model::Location loc, std::string message, Json input,
                                    std::exception_ptr error) {
  vexl_model::ErrorDetail detail{.loc = std::move(loc),
                                 .type = "value_error",
                                 .msg = "Value error, " + message,
                                 .input = std::move(input),
                                 .ctx = {{"error", message}},
                                 .error = std::move(error)};
  throw vexl_model::ValidationError("FieldDescriptor", {std::move(detail)});
}

// Builds a throwaway one-field model and asks it for JSON Schema. Any std::exception becomes a
// ValidationError located at python_type, whose cause is a RetrievalValueError that in turn keeps
// the original exception.
void probe_json_schema(const TypeSpec& type) {
  try {
    ModelSpec probe("_Probe", {{.name = "value", .type = type}});
    (void)probe.json_schema();
  } catch (const std::exception&) {
    const std::string message = "python_type " + type.repr() +
                                " cannot be expressed as JSON Schema. Use a supported type and retry.";
    refuse_descriptor({std::string(FieldKey::PYTHON_TYPE)}, message, type.repr(),
                      std::make_exception_ptr(RetrievalValueError(message, std::current_exception())));
  }
}

// The default for a descriptor whose options leave allowed_operators unset.
std::vector<FilterOperator> all_operators() {
  return {vexl_datastore::ALL_FILTER_OPERATORS.begin(), vexl_datastore::ALL_FILTER_OPERATORS.end()};
}


// The location is the key followed by any extra path. For example, the third bad operator gives
// loc [allowed_operators, 2].
[[noreturn]] void refuse_descriptor_value(std::string_view key, std::string type, std::string message,
                                          const Json& input, vexl_model::Location extra_loc = {}) {
  vexl_model::Location loc{std::string(key)};
  loc.insert(loc.end(), extra_loc.begin(), extra_loc.end());
  throw vexl_model::ValidationError(
      "FieldDescriptor", {vexl_model::ErrorDetail{.loc = loc, .type = std::move(type), .msg = std::move(message), .input = input}});
}

// A descriptor entry read from a document field's extra schema data.
std::vector<Json> json_list(std::string_view key, const Json& value) {
  if (!value.is_array()) refuse_descriptor_value(key, "list_type", "Input should be a valid list", value);
  return {value.begin(), value.end()};
}

// Each item must be a string naming a known operator. A non-string or unknown item is refused as
// "enum" at its index, and the message lists every operator.
std::vector<FilterOperator> operator_list(const Json& value) {
  std::vector<FilterOperator> out;
  std::size_t i = 0;
  for (const Json& item : json_list(FieldKey::ALLOWED_OPERATORS, value)) {
    auto op = item.is_string() ? vexl_datastore::filter_operator_from_string(item.get_ref<const std::string&>())
                               : std::nullopt;
    if (!op) {
      std::string expected;
      for (std::size_t k = 0; k < vexl_datastore::ALL_FILTER_OPERATORS.size(); ++k) {
        // No separator before the first name, " or " before the last, and ", " otherwise. With
        // three operators X, Y and Z this gives "'X', 'Y' or 'Z'".
        expected += k == 0 ? "" : (k + 1 == vexl_datastore::ALL_FILTER_OPERATORS.size() ? " or " : ", ");
        expected += vexl_model::py_repr(std::string(vexl_datastore::to_string(vexl_datastore::ALL_FILTER_OPERATORS[k])));
      }
      refuse_descriptor_value(FieldKey::ALLOWED_OPERATORS, "enum", "Input should be " + expected, item, {i});
    }
    out.push_back(*op);
    ++i;
  }
  return out;
}

[[noreturn]] void cannot_map(const std::string& shown, std::string_view why) {
  throw RetrievalValueError(fmt::format("Cannot map type {}: {}", shown, why));
}

}  // namespace

// Members are set from the moved parameters, and an unset allowed_operators becomes every
// operator.
FieldDescriptor::FieldDescriptor(std::string name, TypeSpec python_type, FieldDescriptorOptions options)
    : name(std::move(name)),
      python_type(std::move(python_type)),
      description(std::move(options.description)),
      allowed_values(std::move(options.allowed_values)),
      allowed_operators(options.allowed_operators ? std::move(*options.allowed_operators) : all_operators()),
      example_values(std::move(options.example_values)) {
  // Uses the member rather than the parameter, since the parameter has already been moved from. A
  // type that cannot be expressed makes construction throw.
  probe_json_schema(this->python_type);
}

// The type is written by its name, and optional entries come out as null when unset.
Json FieldDescriptor::to_json() const {
  Json operators = Json::array();
  for (auto op : allowed_operators) operators.push_back(op);
  return {{FieldKey::NAME, name},
          {FieldKey::PYTHON_TYPE, python_type.name()},
          {FieldKey::DESCRIPTION, opt_json(description)},
          {FieldKey::ALLOWED_VALUES, opt_json(allowed_values)},
          {FieldKey::ALLOWED_OPERATORS, std::move(operators)},
          {FieldKey::EXAMPLE_VALUES, opt_json(example_values)}};
}

// Removes None from a union and returns the one type left. Example: int | None gives int, while a
// union of str, int and None has two left and is returned unchanged. Non-union and empty
// annotations pass through.
std::optional<TypeSpec> MetadataCatalog::_resolve_field_annotation(const std::optional<TypeSpec>& annotation) {
  if (!annotation || annotation->kind() != TypeSpec::Kind::union_) return annotation;
  std::vector<TypeSpec> rest;
  for (const auto& member : annotation->args()) {
    if (member.kind() != TypeSpec::Kind::none) rest.push_back(member);
  }
  return rest.size() == 1 ? rest.front() : *annotation;
}

// Walks a dotted prefix such as "a.b": it looks up field a in the model, moves to the model its
// type holds, then looks up b there. It stops at the last segment and returns the model reached.
ModelSpec MetadataCatalog::_resolve_prefix_to_submodel(const ModelSpec& model, const std::string& prefix) {
  // Every refusal message starts with the whole prefix in backticks, whichever segment failed.
  const auto refuse = [&](std::string_view tail) -> void {
    throw RetrievalValueError(fmt::format("`{}` {}", prefix, tail));
  };
  std::optional<ModelSpec> current = model;
  std::optional<TypeSpec> current_type = model.type();
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = prefix.find('.', start);
    const std::string segment = prefix.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // After a segment whose type holds no model, current is empty, so a following segment is
    // refused as not a field.
    const vexl_model::Field* field = current ? current->field(segment) : nullptr;
    if (!field) refuse("does not refer to a field of the model. Use an existing field path and retry.");
    if (!field->type) refuse("field has no type annotation. Add a type annotation to the field and retry.");
    current_type = _resolve_field_annotation(field->type);
    // A field typed as its own model refers to the model that holds it.
    if (current_type->kind() != TypeSpec::Kind::self) current = current_type->model_spec();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!current) refuse("is not a model. Use a field that holds a model and retry.");
  return *current;
}

// Returns the type to store and, for a literal, its values as allowed values. A typing-style Union
// with one non-None member is unwrapped recursively; with more members it is refused. Pipe-style
// unions fall through to "not a valid type".
std::pair<TypeSpec, std::optional<std::vector<Json>>> MetadataCatalog::_map_type(const std::optional<TypeSpec>& type) {
  using Kind = TypeSpec::Kind;
  if (!type) cannot_map("None", "not a valid type. Use a supported type and retry.");
  switch (type->kind()) {
    case Kind::literal: return {*type, type->values()};
    case Kind::union_:
      if (type->union_style() == TypeSpec::UnionStyle::typing) {
        std::vector<TypeSpec> rest;
        for (const auto& member : type->args()) {
          if (member.kind() != Kind::none) rest.push_back(member);
        }
        if (rest.size() == 1) return _map_type(rest.front());
        cannot_map(type->repr(),
                   "non-optional Union is not supported. Use an optional type or a single type and retry.");
      }
      break;
    case Kind::model:
    case Kind::str:
    case Kind::integer:
    case Kind::number:
    case Kind::boolean:
    case Kind::date:
    case Kind::datetime: return {*type, std::nullopt};
    // A parametrised list is accepted. A bare list falls into the dict case, where it is not
    // parametrised either, and is refused as an unsupported scalar.
    case Kind::list:
      if (type->parametrised()) return {*type, std::nullopt};
      [[fallthrough]];
    case Kind::dict:
      // A parametrised dict breaks out of the switch and is refused as not a valid type, while a
      // bare dict is refused as an unsupported scalar.
      if (type->parametrised()) break;
      [[fallthrough]];
    case Kind::none:
    case Kind::str_enum:
    case Kind::opaque:
      cannot_map(type->repr(), "unsupported scalar type. Use str, int, float, or bool and retry.");
    // Any other kind reaches the general refusal after the switch.
    default: break;
  }
  cannot_map(type->repr(), "not a valid type. Use a supported type and retry.");
}

// Each descriptor is named prefix + "." + field name, e.g. "meta.year". Literal values win over
// extra allowed_values, and a non-empty field description wins over the extra one. Operators and
// examples come only from extra data, and each descriptor probes its type's schema as it is built.
MetadataCatalog MetadataCatalog::from_pydantic(const ModelSpec& model, const std::string& prefix) {
  const ModelSpec submodel = _resolve_prefix_to_submodel(model, prefix);
  MetadataCatalog catalog;
  for (const auto& field : submodel.fields()) {
    auto [python_type, mapped_values] = _map_type(_resolve_field_annotation(field.type));
    // Extra data counts only when it is a truthy object; otherwise an empty object makes every
    // lookup return null.
    const Json extra = !vexl_model::is_falsy(field.json_schema_extra) && field.json_schema_extra.is_object()
                           ? field.json_schema_extra
                           : Json::object();
    const auto from_extra = [&](std::string_view key) -> Json {
      auto it = extra.find(std::string(key));
      return it == extra.end() ? Json(nullptr) : *it;
    };
    FieldDescriptorOptions options;
    // An empty literal value list does not count, so extra allowed_values is used instead.
    if (mapped_values && !mapped_values->empty()) {
      options.allowed_values = std::move(mapped_values);
    } else if (Json values = from_extra(FieldKey::ALLOWED_VALUES); !values.is_null()) {
      options.allowed_values = json_list(FieldKey::ALLOWED_VALUES, values);
    }
    if (field.description && !field.description->empty()) {
      options.description = field.description;
    } else if (Json text = from_extra(FieldKey::DESCRIPTION); !vexl_model::is_falsy(text)) {
      // An extra description that is present and truthy but not a string is refused as
      // "string_type" at the description key.
      if (!text.is_string()) {
        refuse_descriptor_value(FieldKey::DESCRIPTION, "string_type", "Input should be a valid string", text);
      }
      options.description = text.get<std::string>();
    }
    if (Json operators = from_extra(FieldKey::ALLOWED_OPERATORS); !vexl_model::is_falsy(operators)) {
      options.allowed_operators = operator_list(operators);
    }
    if (Json examples = from_extra(FieldKey::EXAMPLE_VALUES); !vexl_model::is_falsy(examples)) {
      options.example_values = json_list(FieldKey::EXAMPLE_VALUES, examples);
    }
    catalog.fields.emplace_back(prefix + "." + field.name, std::move(python_type), std::move(options));
  }
  return catalog;
}

Json MetadataCatalog::to_json() const {
  Json out = Json::array();
  for (const auto& field : fields) out.push_back(field.to_json());
  return {{"fields", std::move(out)}};
}

}  // namespace vexl_retrieval::filter_extractor
