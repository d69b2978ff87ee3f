// The package header alone gives every retriever that exists; checked when
// this file compiles.
#include "vexl_retrieval/retriever.hpp"

#include <type_traits>

namespace vexl_retrieval::retriever {
namespace {

using AnyChunkRetriever = BaseRetriever<std::vector<vexl_core::Chunk>>;

// Each assertion fails the build if the package header stops exposing a retriever or if that
// retriever's base changes.
static_assert(std::is_base_of_v<DatastoreChunkRetriever, VectorRetriever>);
static_assert(std::is_base_of_v<DatastoreChunkRetriever, HybridRetriever>);
static_assert(std::is_base_of_v<DatastoreChunkRetriever, FulltextRetriever>);
static_assert(std::is_base_of_v<VectorRetriever, MultimodalVectorRetriever>);
// Only the generic chunk-list base is required of this retriever.
static_assert(std::is_base_of_v<AnyChunkRetriever, QuestraWebRetriever>);
static_assert(std::is_base_of_v<DatastoreChunkRetriever, PIIAwareRetriever>);
// The ensemble yields fusion results rather than plain chunk lists; it is checked with its default
// template arguments.
static_assert(std::is_base_of_v<BaseRetriever<utils::FusionResult<vexl_core::Chunk>>, EnsembleRetriever<>>);
static_assert(std::is_base_of_v<AnyChunkRetriever, HierarchicalRetriever>);
// The parent-document retriever is a vector retriever over the child store.
static_assert(std::is_base_of_v<VectorRetriever, ParentDocumentRetriever>);

}  // namespace
}  // namespace vexl_retrieval::retriever
