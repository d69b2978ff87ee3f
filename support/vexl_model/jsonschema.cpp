// Without this valijson aborts the process on a schema it cannot read.
#define VALIJSON_USE_EXCEPTIONS 1

#include "vexl_model/jsonschema.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <stdexcept>

namespace vexl_model::jsonschema {
namespace {

using Plain = nlohmann::json;

// Keywords whose value is one schema, a map of schemas or a list of schemas.
constexpr const char* kSchemaKeywords[] = {"additionalItems", "additionalProperties", "contains", "else",
                                          "if", "not", "propertyNames", "then"};
constexpr const char* kSchemaMaps[] = {"definitions", "properties", "patternProperties"};
constexpr const char* kSchemaLists[] = {"allOf", "anyOf", "oneOf"};

// Calls `visit` on the schema and on every schema nested in it.
template <typename Visit>
void for_each_schema(Plain& schema, const Visit& visit) {
  if (!schema.is_object()) return;
  visit(schema);
  for (const char* key : kSchemaKeywords)
    if (auto it = schema.find(key); it != schema.end()) for_each_schema(*it, visit);
  for (const char* key : kSchemaMaps)
    if (auto it = schema.find(key); it != schema.end() && it->is_object())
      for (auto& sub : *it) for_each_schema(sub, visit);
  for (const char* key : kSchemaLists)
    if (auto it = schema.find(key); it != schema.end() && it->is_array())
      for (auto& sub : *it) for_each_schema(sub, visit);
  if (auto it = schema.find("items"); it != schema.end()) {
    if (it->is_array()) {
      for (auto& sub : *it) for_each_schema(sub, visit);
    } else {
      for_each_schema(*it, visit);
    }
  }
  if (auto it = schema.find("dependencies"); it != schema.end() && it->is_object())
    for (auto& sub : *it) for_each_schema(sub, visit);
}

// "format" stays an annotation; patterns are checked now rather than at the
// first value that reaches them.
void prepare(Plain& document) {
  for_each_schema(document, [](Plain& schema) {
    schema.erase("format");
    std::vector<std::string> patterns;
    if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) patterns.push_back(*it);
    if (auto it = schema.find("patternProperties"); it != schema.end() && it->is_object())
      for (const auto& [pattern, sub] : it->items()) patterns.push_back(pattern);
    for (const auto& pattern : patterns) {
      try {
        std::regex compiled(pattern);
      } catch (const std::regex_error& e) {
        throw SchemaError(fmt::format("{} is not a valid regular expression: {}", pattern, e.what()));
      }
    }
  });
}

// Draft 7 counts 1.0 as an integer, in values and in the schema's own
// counts ("maxItems": 2.0); valijson reads numbers by their stored kind.
void integral_floats_to_integers(Plain& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      value = static_cast<std::int64_t>(d);
  } else if (value.is_structured()) {
    for (auto& item : value) integral_floats_to_integers(item);
  }
}

Plain plain_copy(const Json& value) {
  Plain out(value);
  integral_floats_to_integers(out);
  return out;
}

std::string context_path(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& part : context) out += part;
  return out;
}

std::vector<Problem> run(const valijson::Schema& schema, const Plain& instance) {
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(instance);
  std::vector<Problem> problems;
  if (validator.validate(schema, target, &results)) return problems;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) problems.push_back({context_path(error.context), error.description});
  if (problems.empty()) problems.push_back({"<root>", "Value does not match the schema."});
  return problems;
}

std::string render(const std::vector<Problem>& problems) {
  std::string out = problems.empty() ? "The value does not match the schema." : problems.front().message;
  for (const auto& p : problems) out += fmt::format("\n  {}: {}", p.path, p.message);
  return out;
}

}  // namespace

struct Validator::Impl {
  Plain document;
  valijson::Schema schema;
};

ValidationError::ValidationError(std::vector<Problem> problems)
    : vexl_core::Error(render(problems)), problems_(std::move(problems)) {}

Validator::Validator(const Json& schema) {
  auto impl = std::make_shared<Impl>();
  impl->document = plain_copy(schema);
  if (!impl->document.is_object() && !impl->document.is_boolean())
    throw SchemaError(fmt::format("{} is not of type 'object', 'boolean'", schema.dump()));
  prepare(impl->document);
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(impl->document);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    throw SchemaError(fmt::format("The schema is not a valid draft-7 JSON Schema: {}", e.what()));
  }
  impl_ = std::move(impl);
}

void Validator::validate(const Json& instance) const {
  auto problems = run(impl_->schema, plain_copy(instance));
  if (!problems.empty()) throw ValidationError(std::move(problems));
}

bool Validator::is_valid(const Json& instance) const { return run(impl_->schema, plain_copy(instance)).empty(); }

void validate(const Json& instance, const Json& schema) { Validator(schema).validate(instance); }

}  // namespace vexl_model::jsonschema
