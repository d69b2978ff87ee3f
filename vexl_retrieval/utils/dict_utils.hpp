#pragma once
// Flattens a JSON object whose values are strings or lists of strings into
// one list of strings.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_retrieval::utils {

// The object's values in its own order: a string is taken as it is, a list
// whose items are all strings adds all of them, anything else (a list holding
// any non-string, a number, null, a nested object) is skipped whole. Keys
// never appear. Raises `RetrievalTypeError` when `data` is not an object.
std::vector<std::string> flatten_str_dict(const nlohmann::ordered_json& data);

}  // namespace vexl_retrieval::utils
