#pragma once
// Validation of JSON values against a JSON Schema document (draft 7), the
// counterpart of the host's `jsonschema.validate`. A schema that is not a
// valid draft-7 schema raises SchemaError; a value that does not conform
// raises ValidationError. "format" is an annotation, not checked, as the host
// validator does by default. "pattern" and "patternProperties" use Python's
// regular expression syntax. "$ref" reaches only into the schema itself
// ("#/definitions/..."; nothing is fetched), and a reference loop that never
// goes into the value (`{"$ref": "#"}`) is refused. Schemas nested more than
// 128 levels and values nested more than 256 levels are refused.

#include "vexl_core/exceptions.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vexl_model::jsonschema {

using Json = nlohmann::ordered_json;

class SchemaError : public virtual vexl_core::Error {
 public:
  explicit SchemaError(std::string message) : vexl_core::Error(std::move(message)) {}
};

struct Problem {
  std::string path = {};     // "<root>.filters[0].operator"
  std::string message = {};  // what failed there
};

class ValidationError : public virtual vexl_core::Error {
 public:
  explicit ValidationError(std::vector<Problem> problems);
  const std::vector<Problem>& problems() const noexcept { return problems_; }

 private:
  std::vector<Problem> problems_;
};

// A schema checked and compiled once, for validating many values.
class Validator {
 public:
  explicit Validator(const Json& schema);  // throws SchemaError
  void validate(const Json& instance) const;  // throws ValidationError
  bool is_valid(const Json& instance) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// `jsonschema.validate(instance=..., schema=...)`: checks the schema, then the value.
void validate(const Json& instance, const Json& schema);

}  // namespace vexl_model::jsonschema
