// The package header alone gives every graph retriever that exists; checked
// when this file compiles.
#include "vexl_retrieval/retriever/graph_retriever.hpp"

#include <type_traits>

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

static_assert(std::is_base_of_v<BaseGraphRAGRetriever, GraphitiGraphRAGRetriever>);
static_assert(std::is_base_of_v<BaseGraphRAGRetriever, LightRAGRetriever>);
static_assert(std::is_base_of_v<BaseGraphRAGRetriever, LlamaIndexGraphRAGRetriever>);
static_assert(!std::is_constructible_v<BaseGraphRAGRetriever>);
static_assert(std::is_same_v<retriever::LightRAGRetriever, LightRAGRetriever>);
static_assert(std::is_same_v<retriever::LlamaIndexGraphRAGRetriever, LlamaIndexGraphRAGRetriever>);

}  // namespace
}  // namespace vexl_retrieval::retriever::graph_retriever
