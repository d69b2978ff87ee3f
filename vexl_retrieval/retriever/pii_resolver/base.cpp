#include "vexl_retrieval/retriever/pii_resolver/base.hpp"

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever::pii_resolver {

// Subclasses may delegate to these; they fail only when awaited.
vexl_core::awaitable<AnonymizationResult> BasePIIResolver::process_query(std::string, EntityMap, bool) {
  throw RetrievalNotImplementedError();
  co_return AnonymizationResult{};
}

vexl_core::awaitable<vexl_core::Chunk> BasePIIResolver::deanonymize_chunk(vexl_core::Chunk) {
  throw RetrievalNotImplementedError();
  co_return vexl_core::Chunk{};
}

}  // namespace vexl_retrieval::retriever::pii_resolver
