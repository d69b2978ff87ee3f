// The package header alone gives every name it offers; checked when this
// file compiles.
#include "vexl_retrieval/reranker.hpp"

#include <type_traits>

namespace vexl_retrieval::reranker {
namespace {

static_assert(std::is_base_of_v<vexl_core::RuntimeError, JinaAPIError>);
static_assert(std::is_base_of_v<JinaAPIError, JinaServerError>);
static_assert(std::is_base_of_v<JinaAPIError, JinaClientError>);
static_assert(std::is_base_of_v<BaseReranker, DMReranker>);
static_assert(std::is_base_of_v<BaseReranker, JinaReranker>);
static_assert(std::is_base_of_v<BaseReranker, SimilarityReranker>);
static_assert(std::is_base_of_v<SimilarityReranker, SimilarityBasedReranker>);
static_assert(std::is_base_of_v<BaseReranker, TEIReranker>);

}  // namespace
}  // namespace vexl_retrieval::reranker
