/*
 * Turns each request model into a JSON object with one key per field. Keys follow declaration
 * order because `ordered_json` keeps insertion order. An empty optional becomes JSON null rather
 * than being left out. Two helpers convert optionals: a general template, and a non-template
 * overload for `Site` that the compiler prefers over the template.
 */
#include "questra_sdk/models.hpp"

namespace questra_sdk::web {

namespace {

// Converts the held value with nlohmann's own conversion, or yields null when empty.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The variant is unwrapped with `std::visit`: a single site such as "a.com" dumps as the string
// "a.com", a list as an array of strings, and an absent site as null.
nlohmann::ordered_json optional_json(const std::optional<Site>& site) {
  if (!site) return nullptr;
  return std::visit([](const auto& value) { return nlohmann::ordered_json(value); }, *site);
}

}  // namespace

// Brace lists of key-value pairs build an object. For example, `size` 5 with no site or engine
// gives "size":5,"site":null,"engine":null.
void to_json(nlohmann::ordered_json& j, const GetWebSearchResultsRequest& request) {
  j = {{"query", request.query},
       {"result_type", request.result_type},
       {"size", request.size},
       {"site", optional_json(request.site)},
       {"engine", optional_json(request.engine)}};
}

void to_json(nlohmann::ordered_json& j, const GetWebSearchUrlsRequest& request) {
  j = {{"query", request.query},
       {"size", request.size},
       {"site", optional_json(request.site)},
       {"engine", optional_json(request.engine)}};
}

void to_json(nlohmann::ordered_json& j, const GetWebSearchMapRequest& request) {
  j = {{"base_url", request.base_url},
       {"size", request.size},
       {"include_subdomains", request.include_subdomains},
       {"query", optional_json(request.query)}};
}

// `return_html` is always written, so false appears as false rather than being omitted.
void to_json(nlohmann::ordered_json& j, const GetWebPageRequest& request) {
  j = {{"source", request.source},
       {"return_html", request.return_html},
       {"json_schema", optional_json(request.json_schema)}};
}

void to_json(nlohmann::ordered_json& j, const GetWebPageSnippetsRequest& request) {
  j = {{"query", request.query},
       {"source", request.source},
       {"size", request.size},
       {"snippet_style", request.snippet_style},
       {"json_schema", optional_json(request.json_schema)}};
}

void to_json(nlohmann::ordered_json& j, const GetWebPageKeypointsRequest& request) {
  j = {{"query", request.query},
       {"source", request.source},
       {"size", request.size},
       {"json_schema", optional_json(request.json_schema)}};
}

}  // namespace questra_sdk::web
