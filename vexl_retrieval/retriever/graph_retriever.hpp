#pragma once
// The graph retrievers. Their contract (`BaseGraphRAGRetriever`) and
// constants are not listed here; include their own headers.

#include "vexl_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

namespace vexl_retrieval::retriever {
// Also offered by the retriever package under these names.
using graph_retriever::LightRAGRetriever;
using graph_retriever::LlamaIndexGraphRAGRetriever;
}  // namespace vexl_retrieval::retriever
