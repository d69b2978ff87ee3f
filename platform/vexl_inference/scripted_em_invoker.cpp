/*
 * Records each embedding request, waits the scripted delay, then fails or gives one vector per
 * content.
 */
#include "vexl_inference/scripted_em_invoker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexl_inference {

vexl_core::awaitable<std::vector<Vector>> ScriptedEMInvoker::_invoke(std::vector<EMContent> contents) {
  calls.push_back(contents);
  // The 1-based call number is fixed before the delay. For example, the third call gives {3.0f}
  // for every content, even if later calls start while it waits.
  const auto call = calls.size();
  if (delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
  std::vector<Vector> out;
  out.reserve(contents.size());
  for (const auto& content : contents) {
    out.push_back(embed ? embed(content) : Vector{static_cast<float>(call)});
  }
  co_return out;
}

}  // namespace vexl_inference
