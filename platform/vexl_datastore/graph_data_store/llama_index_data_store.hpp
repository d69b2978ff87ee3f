#pragma once
// A LlamaIndex property graph as the graph retrievers see it. Nothing here
// speaks a wire protocol: adapters to a real property-graph library derive
// from these classes, and tests use the recording versions.
//
// `PropertyGraphBackend` makes every LlamaIndex object a retriever needs
// (the index over an existing store, the path extractor, the three
// sub-retrievers and the composite retriever), so a retriever never names a
// concrete library class.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"

namespace vexl_datastore::graph_data_store {

// Handles of LlamaIndex models; adapters derive from them.
class LLM {
 public:
  virtual ~LLM() = default;
};
class EmbedModel {
 public:
  virtual ~EmbedModel() = default;
};
class VectorStore {
 public:
  virtual ~VectorStore() = default;
};

// A property-graph store. A plain one has no models of its own.
class PropertyGraphStore {
 public:
  virtual ~PropertyGraphStore() = default;
  // Whether the store runs vector queries itself.
  virtual bool supports_vector_queries() const = 0;
  virtual std::shared_ptr<LLM> llm() const { return nullptr; }
  virtual std::shared_ptr<EmbedModel> embed_model() const { return nullptr; }
};

// The data-store library's LlamaIndex graph store: a property-graph store
// that also holds the models to use with it (either may be null).
class LlamaIndexGraphRAGDataStore : public PropertyGraphStore {
 public:
  explicit LlamaIndexGraphRAGDataStore(std::shared_ptr<LLM> llm = nullptr,
                                       std::shared_ptr<EmbedModel> embed_model = nullptr)
      : llm_(std::move(llm)), embed_model_(std::move(embed_model)) {}

  std::shared_ptr<LLM> llm() const override { return llm_; }
  std::shared_ptr<EmbedModel> embed_model() const override { return embed_model_; }

 private:
  std::shared_ptr<LLM> llm_;
  std::shared_ptr<EmbedModel> embed_model_;
};

class KGExtractor {
 public:
  virtual ~KGExtractor() = default;
};

class PropertyGraphIndex {
 public:
  virtual ~PropertyGraphIndex() = default;
  // The index's vector store, or null.
  virtual std::shared_ptr<VectorStore> vector_store() const = 0;
};

class PGSubRetriever {
 public:
  virtual ~PGSubRetriever() = default;
};

// One result of a property-graph search.
struct NodeWithScore {
  std::string id_ = {};
  std::string text = {};
  nlohmann::ordered_json node_metadata = nlohmann::ordered_json::object();
  std::optional<double> score = {};

  friend bool operator==(const NodeWithScore&, const NodeWithScore&) = default;
};

// The composite retriever over the sub-retrievers.
class PGRetriever {
 public:
  virtual ~PGRetriever() = default;
  virtual vexl_core::awaitable<std::vector<NodeWithScore>> aretrieve(std::string query, vexl_core::Kwargs kwargs) = 0;
};

// Takes a generated Cypher query and returns the query to run; throws to
// refuse it.
using CypherValidator = std::function<std::string(const std::string&)>;

struct FromExistingArgs {
  std::shared_ptr<LLM> llm = {};
  std::shared_ptr<EmbedModel> embed_model = {};
  bool embed_kg_nodes = false;
  std::shared_ptr<PropertyGraphStore> property_graph_store = {};
  std::shared_ptr<VectorStore> vector_store = {};
  std::vector<std::shared_ptr<KGExtractor>> kg_extractors = {};
};

struct VectorContextRetrieverArgs {
  std::shared_ptr<PropertyGraphStore> graph_store = {};
  std::shared_ptr<VectorStore> vector_store = {};
  std::shared_ptr<EmbedModel> embed_model = {};
};

struct TextToCypherRetrieverArgs {
  std::shared_ptr<PropertyGraphStore> graph_store = {};
  std::shared_ptr<LLM> llm = {};
  CypherValidator cypher_validator = {};
};

struct LLMSynonymRetrieverArgs {
  std::shared_ptr<PropertyGraphStore> graph_store = {};
  std::shared_ptr<LLM> llm = {};
};

// The property-graph library. Every maker may throw; retrievers pass the
// error on. `kwargs` carry further library keywords unchanged.
class PropertyGraphBackend {
 public:
  virtual ~PropertyGraphBackend() = default;

  // PropertyGraphIndex.from_existing.
  virtual std::shared_ptr<PropertyGraphIndex> from_existing(FromExistingArgs args, vexl_core::Kwargs kwargs) = 0;
  // ImplicitPathExtractor().
  virtual std::shared_ptr<KGExtractor> implicit_path_extractor() = 0;
  virtual std::shared_ptr<PGSubRetriever> vector_context_retriever(VectorContextRetrieverArgs args,
                                                                   vexl_core::Kwargs kwargs) = 0;
  virtual std::shared_ptr<PGSubRetriever> text_to_cypher_retriever(TextToCypherRetrieverArgs args,
                                                                   vexl_core::Kwargs kwargs) = 0;
  virtual std::shared_ptr<PGSubRetriever> llm_synonym_retriever(LLMSynonymRetrieverArgs args,
                                                                vexl_core::Kwargs kwargs) = 0;
  // PGRetriever(sub_retrievers, **kwargs).
  virtual std::shared_ptr<PGRetriever> pg_retriever(std::vector<std::shared_ptr<PGSubRetriever>> sub_retrievers,
                                                    vexl_core::Kwargs kwargs) = 0;
};

}  // namespace vexl_datastore::graph_data_store
