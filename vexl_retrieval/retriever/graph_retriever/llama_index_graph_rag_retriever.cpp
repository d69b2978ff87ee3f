/*
 * Builds a graph retriever over a property-graph store and answers queries through it. The
 * constructor checks its inputs and picks the models, taking the store's own first and the
 * deprecated options second. It then opens the index through the backend, and only after that
 * assembles the composite retriever, because the vector sub-retriever reads the index's vector
 * store. _retrieve runs one search on that composite, converts the scored nodes to chunks or
 * texts, and wraps the work in soft_fail with an empty list of the asked form as the fallback.
 */
#include "vexl_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

#include <fmt/format.h>

#include "vexl_core/soft_fail.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/graph_retriever/util.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

namespace gds = vexl_datastore::graph_data_store;

// Only CHUNKS and STRINGS pass, the two forms _retrieve can build; any other type throws with its
// to_string name, e.g. "Invalid return type: dict. ..." for DICT.
void require_list_form(ReturnType return_type) {
  if (return_type != ReturnType::CHUNKS && return_type != ReturnType::STRINGS) {
    throw RetrievalValueError(
        fmt::format("Invalid return type: {}. Use a supported return type and retry.", to_string(return_type)));
  }
}

}  // namespace

LlamaIndexGraphRAGRetriever::LlamaIndexGraphRAGRetriever(std::shared_ptr<Store> data_store,
                                                         std::shared_ptr<Backend> backend,
                                                         LlamaIndexGraphRAGRetrieverOptions options) {
  if (!backend) {
    throw RetrievalValueError(
        "The LlamaIndex property-graph library is missing (the optional package 'llama_index' of the extra 'kg'). "
        "Pass a property-graph backend and retry.");
  }
  if (!data_store) throw RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.");
  // A validator of the caller's own would silently drop the refusals.
  if (options.cypher_validator && !options.refused_cypher_functions.empty()) {
    throw RetrievalValueError(
        "refused_cypher_functions only applies to the default Cypher validator. Refuse the functions in your own "
        "cypher_validator, or pass only one of the two, and retry.");
  }
  _graph_store = std::move(data_store);
  _backend = std::move(backend);
  const auto store_llm = _graph_store->llm();
  const auto store_embed_model = _graph_store->embed_model();
  // The store's model wins whenever it has one and the option only fills in for a store without;
  // either may stay null, which turns off embed_kg_nodes or the two LLM-based sub-retrievers.
  _llm = store_llm ? store_llm : options.llama_index_llm;
  _embed_model = store_embed_model ? store_embed_model : options.embed_model;
  // Warns only when the option was given; whether the store also has the model picks which of the
  // two messages is logged.
  _check_and_warn_deprecated_param("llama_index_llm", options.llama_index_llm != nullptr, store_llm != nullptr, "llm",
                                   "lm_invoker=...");
  _check_and_warn_deprecated_param("embed_model", options.embed_model != nullptr, store_embed_model != nullptr,
                                   "embed_model", "em_invoker=...");
  _cypher_validator = std::move(options.cypher_validator);
  _refused_cypher_functions = std::move(options.refused_cypher_functions);

  // An explicit null extra becomes an empty object; any other non-object, such as an array, is
  // refused below.
  Kwargs index_kwargs = options.extra.is_null() ? Kwargs::object() : std::move(options.extra);
  if (!index_kwargs.is_object()) {
    throw RetrievalTypeError(fmt::format(
        "The extra keywords must be a JSON object, not {}. Pass them as an object of names and values and retry.",
        index_kwargs.type_name()));
  }
  // Injected before the return-type check at the end of the constructor, so with extra
  // {"show_progress": true} and DICT the index receives {"show_progress": true,
  // "default_return_type": "dict"} before the constructor throws.
  if (options.default_return_type) {
    if (index_kwargs.contains("default_return_type")) {
      throw RetrievalTypeError(
          "The keyword 'default_return_type' is given twice. Remove it from the extra keywords and retry.");
    }
    index_kwargs["default_return_type"] = to_string(*options.default_return_type);
  }
  // embed_kg_nodes follows whether any embedding model was chosen; the implicit path extractor is
  // requested here, making it the backend's first call, before from_existing.
  gds::FromExistingArgs index_args{
      .llm = _llm,
      .embed_model = _embed_model,
      .embed_kg_nodes = _embed_model != nullptr,
      .property_graph_store = _graph_store,
      .vector_store = std::move(options.vector_store),
      .kg_extractors = {_backend->implicit_path_extractor()},
  };
  // Must precede the composite set-up, which reads _index->vector_store().
  _index = _backend->from_existing(std::move(index_args), std::move(index_kwargs));
  _property_graph_retriever =
      _setup_property_graph_retriever(_graph_store, std::move(options.property_graph_retriever), Kwargs::object());
  default_return_type_ = options.default_return_type.value_or(ReturnType::CHUNKS);
  require_list_form(default_return_type_);
}

std::shared_ptr<gds::PGRetriever> LlamaIndexGraphRAGRetriever::_setup_property_graph_retriever(
    const std::shared_ptr<Store>& graph_store, std::shared_ptr<gds::PGRetriever> property_graph_retriever,
    const Kwargs& kwargs) {
  // A given composite is returned untouched: no sub-retriever, no info line and no pg_retriever
  // call, though the index has already been opened.
  if (property_graph_retriever) return property_graph_retriever;
  std::vector<SubRetriever> sub_retrievers;
  // The store is asked only when the index has no vector store.
  if (_index->vector_store() || graph_store->supports_vector_queries()) {
    _logger().info("Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.");
    sub_retrievers.push_back(_setup_vector_context_retriever(kwargs));
  }
  if (_llm) {
    _logger().info("Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.");
    sub_retrievers.push_back(_setup_text_to_cypher_retriever(kwargs));
    sub_retrievers.push_back(_setup_llm_synonym_retriever(kwargs));
  }
  // Reached only when there is neither a vector source nor a language model.
  if (sub_retrievers.empty()) {
    throw RetrievalValueError("No sub-retrievers can be initialized. Check the graph store configuration and retry.");
  }
  return _backend->pg_retriever(std::move(sub_retrievers), kwargs);
}

LlamaIndexGraphRAGRetriever::SubRetriever LlamaIndexGraphRAGRetriever::_setup_vector_context_retriever(
    const Kwargs& kwargs) {
  gds::VectorContextRetrieverArgs args{
      .graph_store = _graph_store, .vector_store = _index->vector_store(), .embed_model = _embed_model};
  return _backend->vector_context_retriever(std::move(args), kwargs);
}

LlamaIndexGraphRAGRetriever::SubRetriever LlamaIndexGraphRAGRetriever::_setup_text_to_cypher_retriever(
    const Kwargs& kwargs) {
  gds::TextToCypherRetrieverArgs args{
      .graph_store = _graph_store,
      .llm = _llm,
      .cypher_validator = _cypher_validator
                              ? _cypher_validator
                              : gds::CypherValidator([refused = _refused_cypher_functions](const std::string& query) {
                                  return clean_read_only_cypher_query(query, read_only_procedures(), refused);
                                }),
  };
  return _backend->text_to_cypher_retriever(std::move(args), kwargs);
}

LlamaIndexGraphRAGRetriever::SubRetriever LlamaIndexGraphRAGRetriever::_setup_llm_synonym_retriever(
    const Kwargs& kwargs) {
  gds::LLMSynonymRetrieverArgs args{.graph_store = _graph_store, .llm = _llm};
  return _backend->llm_synonym_retriever(std::move(args), kwargs);
}

void LlamaIndexGraphRAGRetriever::_check_and_warn_deprecated_param(std::string_view param_name, bool given,
                                                                   bool store_has_it, std::string_view data_store_attr,
                                                                   std::string_view example_usage) const {
  if (!given) return;
  if (store_has_it) {
    _logger().warning("{} parameter is deprecated and will be removed in version 0.6.0. data_store.{} takes precedence.",
                      param_name, data_store_attr);
  } else {
    _logger().warning(
        "{} parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
        "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore({})).",
        param_name, example_usage);
  }
}

vexl_core::awaitable<GraphRetrieveResult> LlamaIndexGraphRAGRetriever::_retrieve(std::string query,
                                                                                GraphRetrieveOptions options) {
  // Resolved and checked before the soft_fail wrapper, so an unsupported type reaches the caller
  // as RetrievalValueError and no search starts.
  const ReturnType return_type = options.return_type.value_or(default_return_type_);
  require_list_form(return_type);
  // Capturing by reference holds because query, options and return_type live in this coroutine's
  // frame, which outlives the co_await on work below.
  auto work = [&]() -> vexl_core::awaitable<GraphRetrieveResult> {
    // Only the copy is trimmed; the search gets every key of retrieval_params except "filters".
    Kwargs params = _copy_params(options.retrieval_params);
    _drop_filters(params);
    auto searching = _property_graph_retriever->aretrieve(std::move(query), std::move(params));
    const std::vector<gds::NodeWithScore> nodes = co_await std::move(searching);
    // Text form keeps only node.text, in search order; ids, metadata and scores are dropped.
    if (return_type == ReturnType::STRINGS) {
      std::vector<std::string> texts;
      texts.reserve(nodes.size());
      for (const auto& node : nodes) texts.push_back(node.text);
      co_return texts;
    }
    std::vector<vexl_core::Chunk> chunks;
    chunks.reserve(nodes.size());
    // One chunk per node in the same order; score is copied as is, so a node without a score gives
    // a chunk with an empty score.
    for (const auto& node : nodes) {
      chunks.push_back(
          vexl_core::Chunk{.id = node.id_, .content = node.text, .metadata = node.node_metadata, .score = node.score});
    }
    co_return chunks;
  };
  // The fallback matches the asked form, so a caller who asked for STRINGS can still std::get the
  // string vector after a failure.
  GraphRetrieveResult empty = std::vector<vexl_core::Chunk>{};
  if (return_type == ReturnType::STRINGS) empty = std::vector<std::string>{};
  // A failure logs this prefix followed by the error's message, e.g. "Failed to retrieve
  // documents: graph offline"; cancellation is not turned into the fallback.
  co_return co_await vexl_core::soft_fail(_logger(), "Failed to retrieve documents: ", std::move(empty), work);
}

}  // namespace vexl_retrieval::retriever::graph_retriever
