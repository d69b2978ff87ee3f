#pragma once
// The table a SQL store returns: column names in select order and one JSON
// array per row, one value per column. Retrievers hand it on unchanged.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_datastore {

struct DataFrame {
  std::vector<std::string> columns = {};
  std::vector<nlohmann::ordered_json> rows = {};  // each a JSON array of `columns.size()` values

  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

}  // namespace vexl_datastore
