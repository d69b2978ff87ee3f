/*
 * Checks the caller's extra keywords before they are passed on, and compiles the chunk-list
 * retriever instantiation once so other files can use it through the header's extern declaration.
 */
#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

#include <fmt/format.h>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

vexl_core::Kwargs checked_extra_keywords(vexl_core::Kwargs extra, std::initializer_list<std::string_view> taken) {
  // Null counts as no extras and yields an empty object.
  if (extra.is_null()) return vexl_core::Kwargs::object();
  if (!extra.is_object()) {
    throw RetrievalTypeError(fmt::format(
        "The extra keywords must be a JSON object, not {}. Pass them as an object of names and values and retry.",
        extra.type_name()));
  }
  for (auto name : taken) {
    if (extra.contains(name)) {
      throw RetrievalTypeError(fmt::format(
          "The keyword '{}' is given twice: the retriever sets it itself. Remove it from the extra keywords and "
          "retry.",
          name));
    }
  }
  return extra;
}

// Pairs with the header's extern template declaration.
template class BaseRetriever<std::vector<vexl_core::Chunk>>;
}  // namespace vexl_retrieval::retriever
