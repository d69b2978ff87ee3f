/*
 * Implements BaseReranker's public rerank entry points. Both overloads lead to checked_rerank,
 * which checks the query while _require_query is set and then awaits the subclass's _rerank.
 */
#include "vexl_retrieval/reranker/reranker.hpp"

#include "vexl_core/component.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::reranker {

vexl_core::awaitable<std::vector<vexl_core::Chunk>> BaseReranker::rerank(std::vector<vexl_core::Chunk> chunks,
                                                                          std::optional<std::string> query) {
  return vexl_core::main(checked_rerank(std::move(chunks), std::move(query)));
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> BaseReranker::rerank(std::vector<vexl_core::Chunk> chunks) {
  // A reranker that requires a query refuses this call once it is awaited.
  return rerank(std::move(chunks), std::nullopt);
}

// A coroutine, so the check runs when the caller awaits, not when it calls.
vexl_core::awaitable<std::vector<vexl_core::Chunk>> BaseReranker::checked_rerank(
    std::vector<vexl_core::Chunk> chunks, std::optional<std::string> query) {
  if (_require_query) _check_query(query);
  co_return co_await _rerank(std::move(chunks), std::move(query));
}

void BaseReranker::_check_query(const std::optional<std::string>& query) {
  // Stripping first makes a query of white space alone count as blank, while a query with text is
  // passed on unstripped.
  if (!query || vexl_text::strip(*query).empty()) {
    throw RetrievalValueError(
        "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.");
  }
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> BaseReranker::_rerank(std::vector<vexl_core::Chunk>,
                                                                           std::optional<std::string>) {
  throw RetrievalNotImplementedError();
  // Never reached, but it makes the body a coroutine, so the error reaches the caller through the
  // awaitable.
  co_return std::vector<vexl_core::Chunk>{};
}

}  // namespace vexl_retrieval::reranker
