#pragma once
// The filter-extractor contract.
//
// `extract(query, history)` refuses a query that is blank (Unicode white
// space only) with `RetrievalValueError`, then awaits the concrete class's
// `_extract` with the query and the history exactly as given and returns its
// result. Errors of `_extract` pass through unchanged.

#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/component.hpp"
#include "vexl_inference/schema.hpp"
#include "vexl_retrieval/filter_extractor/schema.hpp"

namespace vexl_retrieval::filter_extractor {

using History = std::optional<std::vector<vexl_inference::Message>>;

class BaseFilterExtractor : public virtual vexl_core::Component {
 public:
  ~BaseFilterExtractor() override = default;

  vexl_core::awaitable<FilterExtractionResult> extract(std::string query, History history);
  // Without a history; built here rather than as a default argument, which
  // would be a temporary in the caller's `co_await`.
  vexl_core::awaitable<FilterExtractionResult> extract(std::string query);

 protected:
  BaseFilterExtractor() = default;

  // Abstract; the base's own body raises `RetrievalNotImplementedError`, for
  // subclasses that delegate to it.
  virtual vexl_core::awaitable<FilterExtractionResult> _extract(std::string query, History history) = 0;

 private:
  vexl_core::awaitable<FilterExtractionResult> checked_extract(std::string query, History history);
};

}  // namespace vexl_retrieval::filter_extractor
