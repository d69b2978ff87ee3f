#pragma once
// The reranker contract.
//
// `rerank(chunks, query)` checks the query, unless this reranker works
// without one (`_require_query` off), then awaits the concrete class's
// `_rerank` with the chunks and the query exactly as given and returns its
// result. Errors of `_rerank` pass through unchanged.

#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/component.hpp"

namespace vexl_retrieval::reranker {

class BaseReranker : public virtual vexl_core::Component {
 public:
  ~BaseReranker() override = default;

  // Whether `rerank` refuses a missing or blank query. A reranker that works
  // without one turns it off in its constructor; turning it off on one
  // object affects that object alone.
  bool _require_query = true;

  // Raises `RetrievalValueError` "The query for reranker must be a non-empty
  // `str`. ..." for a missing or blank (white space only) query while
  // `_require_query` is on; `_rerank` is then not called.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> rerank(std::vector<vexl_core::Chunk> chunks,
                                                              std::optional<std::string> query);
  // Without a query; built here rather than as a default argument, which
  // would be a temporary in the caller's `co_await`.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> rerank(std::vector<vexl_core::Chunk> chunks);

 protected:
  BaseReranker() = default;

  // Raises `RetrievalValueError` with the query message above for a missing
  // or blank query; for rerankers that need a query whatever `_require_query`
  // says.
  static void _check_query(const std::optional<std::string>& query);

  // Reorders `chunks` against `query`. Abstract; the base's own body raises
  // `RetrievalNotImplementedError`, for subclasses that delegate to it.
  virtual vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                                       std::optional<std::string> query) = 0;

 private:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> checked_rerank(std::vector<vexl_core::Chunk> chunks,
                                                                      std::optional<std::string> query);
};

}  // namespace vexl_retrieval::reranker
