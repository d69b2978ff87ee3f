#pragma once
// The retrievers of the library, one include per module that offers one.
// The contract (`BaseRetriever`, retriever/retriever.hpp) and the data-store
// base (`DatastoreChunkRetriever`) are not listed here; include their own
// headers to derive from them. The SQL retriever listed is the older
// `sql_retriever::BasicSQLRetriever`; the current one, of the same name in
// this namespace, comes from retriever/basic_sql_retriever_v2.hpp.

#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"
#include "vexl_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"
#include "vexl_retrieval/retriever/hierarchical_retriever.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_retrieval/retriever/multimodal_vector_retriever.hpp"
#include "vexl_retrieval/retriever/parent_document_retriever.hpp"
#include "vexl_retrieval/retriever/pii_aware_retriever.hpp"
#include "vexl_retrieval/retriever/questra_retriever.hpp"
#include "vexl_retrieval/retriever/sql_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

namespace vexl_retrieval::retriever {
// Re-exported from the graph retrievers' package.
using graph_retriever::LightRAGRetriever;
using graph_retriever::LlamaIndexGraphRAGRetriever;
}  // namespace vexl_retrieval::retriever
