#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

namespace vexl_retrieval::retriever {
template class BaseRetriever<std::vector<vexl_core::Chunk>>;
}  // namespace vexl_retrieval::retriever
