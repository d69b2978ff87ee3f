#pragma once
// The rerankers of the target vexl_retrieval_reranker, one include per module
// that offers one, and the deprecated Jina error classes. The contract
// (`BaseReranker`, reranker/reranker.hpp) is not listed here; include its own
// header to derive from it. The rerankers with an outside backend have their
// own targets and headers: reranker/cohere_bedrock_reranker.hpp (Bedrock) and
// reranker/flag_embedding_reranker.hpp (the local cross-encoder).

#include "vexl_retrieval/reranker/_legacy_jina_errors.hpp"
#include "vexl_retrieval/reranker/dm_reranker.hpp"
#include "vexl_retrieval/reranker/jina_reranker.hpp"
#include "vexl_retrieval/reranker/similarity_based_reranker.hpp"
#include "vexl_retrieval/reranker/similarity_reranker.hpp"
#include "vexl_retrieval/reranker/tei_reranker.hpp"
