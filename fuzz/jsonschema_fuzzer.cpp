// JSON Schema documents and the values checked against them. The input is a
// list of {"schema": ..., "tests": [{"data": ...}]} groups (the layout of the
// JSON-Schema-Test-Suite seeds), or else one document used as schema and as
// value. Anything but SchemaError or ValidationError escaping is a finding.
#include "fuzz_input.hpp"
#include "vexl_model/jsonschema.hpp"

#include <stdexcept>

namespace {

using vexl_fuzz::Json;
using namespace vexl_model::jsonschema;

void check(const Json& schema, const Json& value) {
  std::optional<Validator> validator;
  try {
    validator.emplace(schema);
  } catch (const SchemaError&) {
    return;
  }
  const bool valid = validator->is_valid(value);
  try {
    validator->validate(value);
    if (!valid) throw std::logic_error("validate passes what is_valid refuses");
  } catch (const ValidationError&) {
    if (valid) throw std::logic_error("validate refuses what is_valid passes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = vexl_fuzz::json_input(vexl_fuzz::text(data, size));
  if (json.is_discarded()) return 0;
  bool grouped = false;
  if (json.is_array()) {
    for (const auto& group : json) {
      if (!group.is_object() || !group.contains("schema")) continue;
      grouped = true;
      const auto tests = group.find("tests");
      if (tests == group.end() || !tests->is_array()) {
        check(group["schema"], group);
        continue;
      }
      for (const auto& test : *tests)
        check(group["schema"], test.is_object() && test.contains("data") ? test["data"] : test);
    }
  }
  if (!grouped) check(json, json);
  return 0;
}
