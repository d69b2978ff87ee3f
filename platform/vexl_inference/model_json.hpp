#pragma once
// Reading the JSON a language model wrote.
//
// Models asked for JSON often wrap it in a Markdown code fence, above all on
// servers without strict structured output. `parse_model_json` reads strict
// JSON, with surrounding white space and one ```json (or bare ```) fence
// around it allowed; nothing else is repaired.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexl_inference {

// The value, or none when the text is not such JSON.
std::optional<nlohmann::ordered_json> parse_model_json(std::string_view text);

}  // namespace vexl_inference
