#pragma once
// Answers a query from a LlamaIndex property graph, as chunks (the default)
// or as their texts.
//
// The constructor opens the property-graph index over the existing store and
// assembles the composite retriever from what the store and its models
// allow, in this order: vector context search (when the index has a vector
// store or the store runs vector queries), then text-to-Cypher and synonym
// expansion (when there is a language model); a ready composite retriever
// can be given instead. Models come from the store when it has them; the
// two model options are deprecated and only fill in for a store without.
//
// Generated Cypher passes the clean-up and a read-only check by default
// (`clean_read_only_cypher_query`); `refused_cypher_functions` refuses more
// functions there. Pass `cypher_validator` to run writes or to CALL
// procedures of your own.
// Search failures are logged as one error line and give an empty list;
// cancellation goes through.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_datastore/graph_data_store/llama_index_data_store.hpp"
#include "vexl_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

namespace vexl_retrieval::retriever::graph_retriever {

struct LlamaIndexGraphRAGRetrieverOptions {
  // A ready composite retriever; when given, no sub-retriever is built.
  std::shared_ptr<vexl_datastore::graph_data_store::PGRetriever> property_graph_retriever = {};
  // Deprecated: the language model when the store has none.
  std::shared_ptr<vexl_datastore::graph_data_store::LLM> llama_index_llm = {};
  // Deprecated: the embedding model when the store has none.
  std::shared_ptr<vexl_datastore::graph_data_store::EmbedModel> embed_model = {};
  // Handed to the index.
  std::shared_ptr<vexl_datastore::graph_data_store::VectorStore> vector_store = {};
  // CHUNKS or STRINGS; unset means CHUNKS. Also handed to the index.
  std::optional<ReturnType> default_return_type = {};
  // Checks generated Cypher and returns the query to run; unset means
  // `clean_read_only_cypher_query`.
  vexl_datastore::graph_data_store::CypherValidator cypher_validator = {};
  // Functions the default validator refuses besides its own families, as
  // `clean_read_only_cypher_query` takes them ("custom.*", "apoc.text.join").
  // Only with the default validator.
  std::vector<std::string> refused_cypher_functions = {};
  // Further keywords of the index's `from_existing`.
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();
};

class LlamaIndexGraphRAGRetriever : public BaseGraphRAGRetriever {
 public:
  using Store = vexl_datastore::graph_data_store::PropertyGraphStore;
  using Backend = vexl_datastore::graph_data_store::PropertyGraphBackend;

  // `backend` is the property-graph library; null stands for a build
  // without it and raises `RetrievalValueError` before anything is made.
  // A null store raises `RetrievalTypeError`, and `refused_cypher_functions`
  // beside a `cypher_validator` `RetrievalValueError`. Without any sub-retriever,
  // or with a `default_return_type` other than CHUNKS or STRINGS (checked
  // last, after the index and the retriever are made), the constructor
  // raises `RetrievalValueError`; errors of the backend pass through.
  LlamaIndexGraphRAGRetriever(std::shared_ptr<Store> data_store, std::shared_ptr<Backend> backend,
                              LlamaIndexGraphRAGRetrieverOptions options = {});

  ReturnType default_return_type() const noexcept { return default_return_type_; }

 protected:
  using Kwargs = vexl_core::Kwargs;
  using SubRetriever = std::shared_ptr<vexl_datastore::graph_data_store::PGSubRetriever>;

  // A return type other than CHUNKS or STRINGS raises `RetrievalValueError`
  // before the search. `retrieval_params` but "filters" go to the search;
  // the other options play no part.
  vexl_core::awaitable<GraphRetrieveResult> _retrieve(std::string query, GraphRetrieveOptions options) override;

  std::shared_ptr<vexl_datastore::graph_data_store::PGRetriever> _setup_property_graph_retriever(
      const std::shared_ptr<Store>& graph_store,
      std::shared_ptr<vexl_datastore::graph_data_store::PGRetriever> property_graph_retriever, const Kwargs& kwargs);
  SubRetriever _setup_vector_context_retriever(const Kwargs& kwargs);
  SubRetriever _setup_text_to_cypher_retriever(const Kwargs& kwargs);
  SubRetriever _setup_llm_synonym_retriever(const Kwargs& kwargs);
  // Logs a warning when a deprecated model option is given: the store's own
  // model (its `store_attr`) wins, or the store class to use instead.
  void _check_and_warn_deprecated_param(std::string_view param_name, bool given, bool store_has_it,
                                        std::string_view data_store_attr, std::string_view example_usage) const;

  std::shared_ptr<Store> _graph_store;
  std::shared_ptr<Backend> _backend;
  std::shared_ptr<vexl_datastore::graph_data_store::LLM> _llm;
  std::shared_ptr<vexl_datastore::graph_data_store::EmbedModel> _embed_model;
  std::shared_ptr<vexl_datastore::graph_data_store::PropertyGraphIndex> _index;
  vexl_datastore::graph_data_store::CypherValidator _cypher_validator;
  std::vector<std::string> _refused_cypher_functions;
  std::shared_ptr<vexl_datastore::graph_data_store::PGRetriever> _property_graph_retriever;
  ReturnType default_return_type_ = ReturnType::CHUNKS;
};

}  // namespace vexl_retrieval::retriever::graph_retriever
