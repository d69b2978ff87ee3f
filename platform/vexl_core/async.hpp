#pragma once
// Coroutines on the caller's executor, and the one rule for guards that
// swallow failures: cancellation always goes through.

#include <exception>

#include <boost/asio/awaitable.hpp>

namespace vexl_core {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// True when `error` is Asio's report that the awaiting operation was cancelled.
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Inside a catch block of a guard that logs and returns an empty result:
// rethrows the error being handled when it is a cancellation.
void rethrow_if_cancellation();

}  // namespace vexl_core
