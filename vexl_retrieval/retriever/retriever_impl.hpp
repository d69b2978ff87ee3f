#pragma once
// Definitions of the retriever contract's hooks. Include this from the .cpp
// file of a retriever whose result type is not a list of chunks.

#include <typeinfo>

#include <fmt/format.h>

#include "vexl_core/gather.hpp"
#include "vexl_core/type_name.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"

namespace vexl_retrieval::retriever {

template <class T>
vexl_core::awaitable<T> BaseRetriever<T>::_retrieve_single(std::optional<std::string>, RetrieveOptions) {
  throw RetrievalNotImplementedError();
  co_return T{};
}

template <class T>
void BaseRetriever<T>::_check_query_given() const {
  if (_query_required()) {
    throw RetrievalTypeError(fmt::format(
        "{}.retrieve() is missing its query. Pass a query (std::nullopt for none) and retry.",
        vexl_core::bare_class_name(typeid(*this))));
  }
}

template <class T>
vexl_core::awaitable<std::vector<T>> BaseRetriever<T>::_retrieve_batch(std::vector<std::string> queries,
                                                                       RetrieveOptions options) {
  std::vector<vexl_core::awaitable<T>> tasks;
  tasks.reserve(queries.size());
  for (auto& query : queries) tasks.push_back(_retrieve_single(std::move(query), options));
  return vexl_core::gather(std::move(tasks));
}

}  // namespace vexl_retrieval::retriever
