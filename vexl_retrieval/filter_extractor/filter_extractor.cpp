/*
 * Runs the public entry of the extractor contract. Both `extract` overloads lead into the private
 * coroutine `checked_extract`, which refuses a blank query before it awaits the virtual
 * `_extract`. The base `_extract` body raises an error for subclasses that delegate to it.
 */
#include "vexl_retrieval/filter_extractor/filter_extractor.hpp"

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::filter_extractor {

vexl_core::awaitable<FilterExtractionResult> BaseFilterExtractor::extract(std::string query, History history) {
  return vexl_core::main(checked_extract(std::move(query), std::move(history)));
}

vexl_core::awaitable<FilterExtractionResult> BaseFilterExtractor::extract(std::string query) {
  // Forwards an empty optional, so `_extract` sees `std::nullopt` rather than an empty vector.
  return extract(std::move(query), std::nullopt);
}

// A coroutine, so the check runs when the caller awaits, not when it calls.
vexl_core::awaitable<FilterExtractionResult> BaseFilterExtractor::checked_extract(std::string query,
                                                                                  History history) {
  if (vexl_text::strip(query).empty()) {
    throw RetrievalValueError("The query is empty or not a string. Pass a non-empty string and retry.");
  }
  co_return co_await _extract(std::move(query), std::move(history));
}

vexl_core::awaitable<FilterExtractionResult> BaseFilterExtractor::_extract(std::string, History) {
  throw RetrievalNotImplementedError(
      "Subclasses must implement _extract(). Implement _extract() in the subclass and retry.");
  // Never reached: the `co_return` makes this body a coroutine, so the throw reaches the caller
  // through the awaitable rather than at the call.
  co_return FilterExtractionResult{};
}

}  // namespace vexl_retrieval::filter_extractor
