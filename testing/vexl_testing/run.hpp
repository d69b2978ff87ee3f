#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its result
// or rethrows its error; or runs one and cancels it part way.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Runs `task` on a fresh io_context, emits a cancellation of `type` after
// `after`, and returns how the task ended (null when it finished first).
template <class T>
std::exception_ptr cancel_after(vexl_core::awaitable<T> task, std::chrono::milliseconds after,
                                boost::asio::cancellation_type type = boost::asio::cancellation_type::all) {
  boost::asio::io_context context;
  boost::asio::cancellation_signal signal;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(task),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                          failure = e;
                        }));
  boost::asio::steady_timer timer(context, after);
  timer.async_wait([&](auto) { signal.emit(type); });
  context.run();
  return failure;
}

}  // namespace vexl_testing
