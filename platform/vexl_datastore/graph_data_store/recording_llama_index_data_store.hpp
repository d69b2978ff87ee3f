#pragma once
// A LlamaIndex property graph for tests: a store with settable models and
// vector-query flag that counts how often the flag is read, and a backend
// that records every call with its arguments, in order, and answers
// searches from a script.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vexl_datastore/graph_data_store/llama_index_data_store.hpp"

namespace vexl_datastore::graph_data_store {

class RecordingPropertyGraphStore : public LlamaIndexGraphRAGDataStore {
 public:
  using LlamaIndexGraphRAGDataStore::LlamaIndexGraphRAGDataStore;

  bool vector_queries = false;
  mutable std::size_t vector_query_reads = 0;

  bool supports_vector_queries() const override {
    ++vector_query_reads;
    return vector_queries;
  }
};

// A sub-retriever made by the recording backend, named after its builder:
// "vector_context", "text_to_cypher" or "llm_synonym".
class RecordedSubRetriever : public PGSubRetriever {
 public:
  explicit RecordedSubRetriever(std::string kind) : kind(std::move(kind)) {}
  std::string kind;
};

class RecordingIndex : public PropertyGraphIndex {
 public:
  std::shared_ptr<VectorStore> vector_store_ = {};
  std::shared_ptr<VectorStore> vector_store() const override { return vector_store_; }
};

// The composite retriever's search: records each call, waits `delay`, then
// fails with `failure` or answers `results`.
class RecordingPGRetriever : public PGRetriever {
 public:
  struct Search {
    std::string query;
    vexl_core::Kwargs kwargs;
  };

  std::vector<Search> searches;
  std::vector<NodeWithScore> results;
  std::exception_ptr failure;
  std::chrono::milliseconds delay{0};

  vexl_core::awaitable<std::vector<NodeWithScore>> aretrieve(std::string query, vexl_core::Kwargs kwargs) override;
};

class RecordingPropertyGraphBackend : public PropertyGraphBackend {
 public:
  // Every call by name ("from_existing", "implicit_path_extractor",
  // "vector_context_retriever", "text_to_cypher_retriever",
  // "llm_synonym_retriever", "pg_retriever") with its keywords, in order.
  struct Call {
    std::string name;
    vexl_core::Kwargs kwargs;
  };
  std::vector<Call> calls;
  std::vector<FromExistingArgs> from_existing_args;
  std::vector<VectorContextRetrieverArgs> vector_context_args;
  std::vector<TextToCypherRetrieverArgs> text_to_cypher_args;
  std::vector<LLMSynonymRetrieverArgs> llm_synonym_args;
  std::vector<std::vector<std::shared_ptr<PGSubRetriever>>> pg_retriever_args;

  // What `from_existing` returns, and what `pg_retriever` returns.
  std::shared_ptr<RecordingIndex> index = std::make_shared<RecordingIndex>();
  std::shared_ptr<RecordingPGRetriever> composite = std::make_shared<RecordingPGRetriever>();

  // The builders' kinds of the sub-retrievers of the last `pg_retriever` call.
  std::vector<std::string> composite_kinds() const;

  std::shared_ptr<PropertyGraphIndex> from_existing(FromExistingArgs args, vexl_core::Kwargs kwargs) override;
  std::shared_ptr<KGExtractor> implicit_path_extractor() override;
  std::shared_ptr<PGSubRetriever> vector_context_retriever(VectorContextRetrieverArgs args,
                                                           vexl_core::Kwargs kwargs) override;
  std::shared_ptr<PGSubRetriever> text_to_cypher_retriever(TextToCypherRetrieverArgs args,
                                                           vexl_core::Kwargs kwargs) override;
  std::shared_ptr<PGSubRetriever> llm_synonym_retriever(LLMSynonymRetrieverArgs args,
                                                        vexl_core::Kwargs kwargs) override;
  std::shared_ptr<PGRetriever> pg_retriever(std::vector<std::shared_ptr<PGSubRetriever>> sub_retrievers,
                                            vexl_core::Kwargs kwargs) override;
};

}  // namespace vexl_datastore::graph_data_store
