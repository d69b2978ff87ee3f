#pragma once
// The asynchronous retriever contract.
//
// `retrieve` answers one query through the subclass's `_retrieve_single`, or
// a list of queries through `_retrieve_batch`, which runs one single-query
// retrieval per query concurrently and returns the results in input order.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/component.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_datastore/filters.hpp"

namespace vexl_retrieval::retriever {

// A query is one string or a list of strings.
using QueryType = std::variant<std::string, std::vector<std::string>>;

// The keywords of a retrieval. `extra` holds the keywords a retriever does not
// name; they are passed on to the data store or to sub-retrievers.
//
// Inside a coroutine, build the options, any braced list of queries and any
// lambda in a named variable before the `co_await`: g++ 12 destroys a
// temporary with a non-trivial destructor in a `co_await` expression twice
// (an options aggregate written in place as the argument of `retrieve` crashes,
// and so does a lambda that captures by value) and refuses a braced `std::vector` there. Outside
// coroutines the braced forms are fine.
struct RetrieveOptions {
  std::optional<vexl_datastore::Filter> query_filter = {};
  std::optional<int> top_k = {};
  std::optional<double> threshold = {};
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();
};

// The caller's extra keywords, to pass on. Raises `RetrievalTypeError` when
// they are not a JSON object (null counts as none) or when one of them is
// named in `taken`: a keyword the retriever sets itself or takes as an option.
vexl_core::Kwargs checked_extra_keywords(vexl_core::Kwargs extra, std::initializer_list<std::string_view> taken);

template <class T>
class BaseRetriever : public vexl_core::Component {
 public:
  ~BaseRetriever() override = default;

  // One query (`std::nullopt`: none), answered by `_retrieve_single`.
  vexl_core::awaitable<T> retrieve(std::optional<std::string> query, RetrieveOptions options) {
    return vexl_core::main(_retrieve_single(std::move(query), std::move(options)));
  }
  // A list of queries, answered concurrently by `_retrieve_batch`.
  vexl_core::awaitable<std::vector<T>> retrieve(std::vector<std::string> queries, RetrieveOptions options) {
    return vexl_core::main(_retrieve_batch(std::move(queries), std::move(options)));
  }
  // The forms without options build them here rather than as a default
  // argument, which would be a temporary in the caller's `co_await`.
  vexl_core::awaitable<T> retrieve(std::optional<std::string> query) {
    return retrieve(std::move(query), RetrieveOptions());
  }
  vexl_core::awaitable<std::vector<T>> retrieve(std::vector<std::string> queries) {
    return retrieve(std::move(queries), RetrieveOptions());
  }
  // No query at all. A retriever whose query is required (`_query_required`)
  // raises `RetrievalTypeError` here; an explicit `std::nullopt` still passes.
  vexl_core::awaitable<T> retrieve() {
    _check_query_given();
    return retrieve(std::nullopt, RetrieveOptions());
  }

 protected:
  BaseRetriever() = default;

  // Whether `retrieve()` without a query is refused.
  virtual bool _query_required() const noexcept { return false; }

  // One query. Abstract: the base raises `RetrievalNotImplementedError`.
  virtual vexl_core::awaitable<T> _retrieve_single(std::optional<std::string> query, RetrieveOptions options);

  // One `_retrieve_single` per query, each with its own copy of the options,
  // all running at once. The first failure in time fails the batch after the
  // others have ended; cancelling the caller cancels the unfinished ones.
  virtual vexl_core::awaitable<std::vector<T>> _retrieve_batch(std::vector<std::string> queries,
                                                               RetrieveOptions options);

 private:
  void _check_query_given() const;
};

// The chunk retrievers' instantiation is compiled once, in retriever.cpp.
// A retriever over another result type includes retriever_impl.hpp in its
// own .cpp file.
extern template class BaseRetriever<std::vector<vexl_core::Chunk>>;

}  // namespace vexl_retrieval::retriever
