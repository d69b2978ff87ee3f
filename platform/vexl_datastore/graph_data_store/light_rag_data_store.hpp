#pragma once
// A LightRAG instance as the retrievers see it: one query operation that
// takes LightRAG's query settings.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"

namespace vexl_datastore::graph_data_store {

// LightRAG's query settings: whether only the retrieved context is wanted,
// and every other setting by its LightRAG name.
struct QueryParam {
  std::optional<bool> only_need_context = {};
  vexl_core::Kwargs settings = vexl_core::Kwargs::object();

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

class BaseLightRAGDataStore {
 public:
  virtual ~BaseLightRAGDataStore() = default;

  // With `only_need_context` true, the retrieved context as one string;
  // otherwise LightRAG's answer, whatever form it takes.
  virtual vexl_core::awaitable<nlohmann::ordered_json> query(std::string query, QueryParam param) = 0;
};

}  // namespace vexl_datastore::graph_data_store
