/*
 * Out-of-line throwers for resolve_fusion_fn that build the RetrievalValueError and
 * RetrievalTypeError messages, the first quoting the strategy name exactly as given.
 */
#include "vexl_retrieval/utils/fusion.hpp"

#include <fmt/format.h>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils::detail {

void throw_unknown_fusion_strategy(std::string_view name) {
  throw RetrievalValueError(
      fmt::format("Unknown fusion strategy '{}'. Use a supported strategy name and retry.", name));
}

void throw_fusion_fn_type_error() {
  throw RetrievalTypeError("fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.");
}

}  // namespace vexl_retrieval::utils::detail
