#pragma once
// Runs coroutines concurrently on the caller's executor and joins them.
//
// - An empty input returns at once.
// - Results come back in input order, whatever the order of completion.
// - When some fail, the first failure in time is rethrown once all have
//   ended: nothing is left running after the await.
// - Cancelling the awaiting coroutine cancels the unfinished ones, and the
//   gather then ends with the cancellation, even when a task failed first.
//
// This header pulls in Asio's parallel groups; include it from .cpp files.

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vexl_core/async.hpp"

namespace vexl_core {

namespace detail {

template <class T>
auto spawn_all(const boost::asio::any_io_executor& executor, std::vector<awaitable<T>>& tasks) {
  using Op = decltype(boost::asio::co_spawn(executor, std::declval<awaitable<T>>(), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred));
  return ops;
}

// Ends a gather: when the awaiting coroutine was cancelled meanwhile, with
// that cancellation, whatever the tasks did (a task that failed before the
// cancellation would otherwise hide it); else with the first failure in time.
inline void finish(boost::asio::cancellation_type cancelled, const std::vector<std::size_t>& completion_order,
                   const std::vector<std::exception_ptr>& errors) {
  if (cancelled != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  for (std::size_t index : completion_order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

}  // namespace detail

template <class T>
awaitable<std::vector<T>> gather(std::vector<awaitable<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, errors, results] =
      co_await boost::asio::experimental::make_parallel_group(detail::spawn_all(executor, tasks))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  detail::finish(state.cancelled(), order, errors);
  co_return std::move(results);
}

inline awaitable<void> gather(std::vector<awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, errors] =
      co_await boost::asio::experimental::make_parallel_group(detail::spawn_all(executor, tasks))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  detail::finish(state.cancelled(), order, errors);
}

}  // namespace vexl_core
