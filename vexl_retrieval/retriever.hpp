#pragma once
// The retrievers of the target vexl_retrieval_retriever, one include per
// module that offers one. The contract (`BaseRetriever`,
// retriever/retriever.hpp) and the data-store base (`DatastoreChunkRetriever`)
// are not listed here; include their own headers to derive from them.
//
// The graph and SQL retrievers have targets and index headers of their own,
// so that a user of the others links neither: retriever/graph_retriever.hpp
// (which also brings `retriever::LightRAGRetriever` and
// `retriever::LlamaIndexGraphRAGRetriever`), retriever/sql_retriever.hpp (the
// older `sql_retriever::BasicSQLRetriever`) and
// retriever/basic_sql_retriever_v2.hpp (the current `BasicSQLRetriever`).

#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_retrieval/retriever/hierarchical_retriever.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_retrieval/retriever/multimodal_vector_retriever.hpp"
#include "vexl_retrieval/retriever/parent_document_retriever.hpp"
#include "vexl_retrieval/retriever/pii_aware_retriever.hpp"
#include "vexl_retrieval/retriever/questra_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"
