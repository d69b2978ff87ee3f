#pragma once
// Answers a query from a LightRAG knowledge graph. With `only_need_context`
// (the default) the store's context string is read into the requested form:
// chunks (the default), their texts, the parsed entities, relationships and
// chunks (DICT), or the string itself (STRING). Otherwise the store's answer
// is returned as it came.
//
// `only_need_context` unset takes the "only_need_context" entry of
// `retrieval_params` (a boolean or null), else true. Every other parameter
// but "filters" goes to LightRAG as a query setting. `extra` must be empty.
//
// A context string holds its sections behind the `LightRAGRetrievalSection`
// markers, each a JSON array of records read by the tolerant JSON reader; a
// section that cannot be read logs one warning and reads as empty, without
// touching the other sections.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_datastore/graph_data_store/light_rag_data_store.hpp"
#include "vexl_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace vexl_model {
class ModelSpec;
}  // namespace vexl_model

namespace vexl_retrieval::retriever::graph_retriever {

// An entity of the knowledge graph.
struct LightRAGNode {
  std::int64_t id = 0;
  std::optional<std::string> entity = "";
  std::optional<std::string> type = "";
  std::optional<std::string> description = "";
  std::optional<std::string> created_at = "";
  std::optional<std::string> file_path = "";

  static const vexl_model::ModelSpec& spec();
  // Validated by `spec()`'s lax rules; raises `vexl_model::ValidationError`.
  static LightRAGNode from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const LightRAGNode&, const LightRAGNode&) = default;
};

// A relationship between two entities.
struct LightRAGEdge {
  std::int64_t id = 0;
  std::optional<std::string> entity_source = "";
  std::optional<std::string> entity_target = "";
  std::optional<std::string> description = "";
  std::optional<std::string> created_at = "";
  std::optional<std::string> file_path = "";

  static const vexl_model::ModelSpec& spec();
  static LightRAGEdge from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const LightRAGEdge&, const LightRAGEdge&) = default;
};

struct LightRAGRetrievalResult {
  std::vector<vexl_core::Chunk> chunks = {};
  std::vector<LightRAGNode> nodes = {};
  std::vector<LightRAGEdge> edges = {};

  // {"chunks": [...], "nodes": [...], "edges": [...]}, each item a dictionary
  // of its fields in order.
  nlohmann::ordered_json to_json() const;
};

class LightRAGRetriever : public BaseGraphRAGRetriever {
 public:
  using DataStore = vexl_datastore::graph_data_store::BaseLightRAGDataStore;

  // Raises `RetrievalTypeError` for a null store.
  explicit LightRAGRetriever(std::shared_ptr<DataStore> data_store);

  // The store given to the constructor, held for the retriever's lifetime.
  const std::shared_ptr<DataStore>& data_store() const noexcept { return data_store_; }

 protected:
  vexl_core::awaitable<GraphRetrieveResult> _retrieve(std::string query, GraphRetrieveOptions options) override;

  LightRAGRetrievalResult _postprocess_result(const nlohmann::ordered_json& result) const;

  // Each reads its own section of the context string `result`: none when the
  // marker is absent; none, with one warning, when the section cannot be
  // read (or `result` is not a string).
  std::vector<vexl_core::Chunk> _convert_to_chunks(const nlohmann::ordered_json& result) const;
  std::vector<LightRAGNode> _convert_to_nodes(const nlohmann::ordered_json& result) const;
  std::vector<LightRAGEdge> _convert_to_edges(const nlohmann::ordered_json& result) const;

 private:
  std::shared_ptr<DataStore> data_store_;
};

}  // namespace vexl_retrieval::retriever::graph_retriever
