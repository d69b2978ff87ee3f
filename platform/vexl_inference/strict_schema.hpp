#pragma once
// The strict form of a JSON Schema, as OpenAI-compatible servers take it in
// their strict structured-output mode (`"strict": true`):
//   - every object schema is closed: `"additionalProperties": false`;
//   - every property is listed in `required`; one that was optional and did
//     not admit null becomes a union with null (`anyOf [..., {"type":
//     "null"}]`, its title, description and default kept beside);
//   - a discriminated `oneOf` becomes `anyOf` (its branches exclude each
//     other by their tag, so both read the same) without the
//     `discriminator`.
// The model then writes null for an optional property it leaves unset;
// `drop_unset_optionals` removes those nulls from its reply, so that the
// reply reads as the original schema means it (the property's default
// applies).

#include <nlohmann/json.hpp>

namespace vexl_inference {

nlohmann::ordered_json strict_json_schema(const nlohmann::ordered_json& schema);

// Removes from `value` every null that stands for an optional property whose
// schema in `schema` (the original, not the strict form) does not admit null.
void drop_unset_optionals(nlohmann::ordered_json& value, const nlohmann::ordered_json& schema);

}  // namespace vexl_inference
