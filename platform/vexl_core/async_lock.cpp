/*
 * Implements a first-come-first-served coroutine lock. A free lock is taken at once; otherwise the
 * caller waits on a never-expiring timer queued in waiters_. unlock() hands ownership to the front
 * waiter by setting granted and cancelling its timer, so locked_ stays true. A cancelled waiter
 * leaves the queue, or passes on a lock it was just granted, then throws operation_aborted.
 */
#include "vexl_core/async_lock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vexl_core {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool granted = false;
};

awaitable<void> AsyncLock::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  // as_tuple stops the wait from throwing, because a handover and a caller's cancellation both end
  // it as aborted; granted tells the two apart.
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (waiter->granted && !cancelled) co_return;
  if (waiter->granted) {
    unlock();  // handed over just as the caller gave up: pass it on
  } else {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // ownership moves to `next`; `locked_` stays set
  next->wake.cancel();
}

awaitable<AsyncLock::Guard> AsyncLock::scoped() {
  co_await lock();
  co_return Guard(*this);
}

}  // namespace vexl_core
