/*
 * Answers language-model calls from per-key reply queues, and calls `otherwise_` when a key's
 * queue is empty. It records every call. It counts how many calls are running at once and the
 * highest such count. The key comes from the call, by default from the "query" prompt variable.
 */
#include "vexl_inference/scripted_lm_invoker.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {
namespace {

// Calls without an object of variables, or without "query", all map to the same empty key.
std::string query_key(const LMCall& call) {
  const auto& variables = call.variables;
  if (!variables.is_object()) return {};
  auto query = variables.find("query");
  return query == variables.end() ? std::string() : prompt_value_text(*query);
}

}  // namespace

ScriptedLMReply ScriptedLMReply::text(std::string text, std::chrono::milliseconds delay) {
  ScriptedLMReply reply;
  reply.output = LMOutput::from_text(std::move(text));
  reply.delay = delay;
  return reply;
}

ScriptedLMReply ScriptedLMReply::structured(nlohmann::ordered_json value, std::chrono::milliseconds delay) {
  ScriptedLMReply reply;
  reply.output = LMOutput::from_structured(std::move(value));
  reply.delay = delay;
  return reply;
}

ScriptedLMInvoker::ScriptedLMInvoker(ScriptedLMInvokerOptions options)
    : BaseLMInvoker(std::move(options.model_id), std::move(options.response_schema), std::move(options.prompt)),
      key_(options.key ? std::move(options.key) : query_key) {}

ScriptedLMInvoker& ScriptedLMInvoker::on(const std::string& key, ScriptedLMReply reply) {
  replies_[key].push_back(std::move(reply));
  return *this;
}

ScriptedLMInvoker& ScriptedLMInvoker::on(const std::string& key, std::vector<ScriptedLMReply> replies) {
  auto& queue = replies_[key];
  // Appends after any replies already queued for the key, keeping their order.
  std::move(replies.begin(), replies.end(), std::back_inserter(queue));
  return *this;
}

ScriptedLMInvoker& ScriptedLMInvoker::otherwise(ScriptedLMReply reply) {
  // Every unmatched call gets its own copy of this one reply.
  otherwise_ = [reply = std::move(reply)](const LMCall&) { return reply; };
  return *this;
}

ScriptedLMInvoker& ScriptedLMInvoker::otherwise(std::function<ScriptedLMReply(const LMCall&)> respond) {
  otherwise_ = std::move(respond);
  return *this;
}

vexl_core::awaitable<LMOutput> ScriptedLMInvoker::_invoke(std::vector<Message> messages, LMInvokeOptions options) {
  LMCall call;
  call.messages = std::move(messages);
  call.variables = options.variables;
  call.slot = options.slot;
  call.options = std::move(options);
  const std::string key = key_(call);

  ScriptedLMReply reply;
  // Queued replies are used before `otherwise_`, and each is removed after one use.
  if (auto queue = replies_.find(key); queue != replies_.end() && !queue->second.empty()) {
    reply = std::move(queue->second.front());
    queue->second.pop_front();
  } else if (otherwise_) {
    reply = otherwise_(call);
  } else {
    // The failing call is still recorded, so a test can see what was asked.
    calls_.push_back(std::move(call));
    throw InvokerRuntimeError(fmt::format("No scripted reply for the key '{}'. Script one and retry.", key));
  }
  calls_.push_back(std::move(call));

  // Counted only after a reply is chosen. For example, two calls overlapping in their delays raise
  // the peak to 2.
  ++in_flight_;
  peak_in_flight_ = std::max(peak_in_flight_, in_flight_);
  struct Leave {
    std::size_t& count;
    // The destructor lowers the count on every exit, including the rethrow below and a coroutine
    // destroyed mid-delay.
    ~Leave() { --count; }
  } leave{in_flight_};
  if (reply.delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (reply.error) std::rethrow_exception(reply.error);
  co_return std::move(reply.output);
}

}  // namespace vexl_inference
