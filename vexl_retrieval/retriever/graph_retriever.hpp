#pragma once
// The graph retrievers. Their contract (`BaseGraphRAGRetriever`) and
// constants are not listed here; include their own headers.

#include "vexl_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"
