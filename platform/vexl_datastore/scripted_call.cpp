/*
 * Counts a call for the scripted test stores from the construction to the destruction of a
 * CallInFlight. It also waits on a steady timer of the calling coroutine's executor, and skips the
 * timer for zero or negative waits.
 */
#include "vexl_datastore/scripted_call.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexl_datastore {

CallInFlight::CallInFlight(std::size_t& in_flight, std::size_t& max_in_flight, std::size_t& finished)
    : in_flight_(in_flight), finished_(finished) {
  ++in_flight_;
  max_in_flight = std::max(max_in_flight, in_flight_);
}

CallInFlight::~CallInFlight() {
  --in_flight_;
  ++finished_;
}

vexl_core::awaitable<void> scripted_wait(std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds(0)) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vexl_datastore
