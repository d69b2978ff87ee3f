#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its result
// or rethrows its error.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_core/async.hpp"

namespace vexl_testing {

template <class T>
T run(vexl_core::awaitable<T> task) {
  boost::asio::io_context context;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs `make()` inside the context, for coroutines that need arguments kept
// alive for the whole run.
template <class F>
auto run_fn(F make) {
  return run(make());
}

}  // namespace vexl_testing
