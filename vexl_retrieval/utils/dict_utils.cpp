/*
 * Walks the object's values once, in ordered_json's insertion order, appending strings and
 * all-string lists and dropping every other value.
 */
#include "vexl_retrieval/utils/dict_utils.hpp"

#include <algorithm>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils {

std::vector<std::string> flatten_str_dict(const nlohmann::ordered_json& data) {
  if (!data.is_object()) {
    throw RetrievalTypeError("The data to flatten is not a JSON object. Pass an object of strings or lists of "
                             "strings and retry.");
  }
  std::vector<std::string> result;
  for (const auto& value : data) {
    if (value.is_array()) {
      // The whole list is checked before any item is added, so one non-string item drops the
      // entire list; an empty list passes the check and adds nothing.
      if (std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_string(); })) {
        for (const auto& item : value) result.push_back(item.template get<std::string>());
      }
    } else if (value.is_string()) {
      result.push_back(value.get<std::string>());
    }
  }
  return result;
}

}  // namespace vexl_retrieval::utils
