#pragma once
// Shared by the query-transformer tests: scripted models and a way to cancel
// a running transformation.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/cancellation_type.hpp>
#include <nlohmann/json.hpp>

#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_retrieval/query_transformer/query_transformer.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::query_transformer::testing {

using Json = nlohmann::ordered_json;
using vexl_inference::LMOutput;
using vexl_inference::ScriptedLMInvoker;
using vexl_inference::ScriptedLMReply;

inline std::shared_ptr<ScriptedLMInvoker> scripted_model(std::string id = "scripted-lm") {
  return std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{.model_id = std::move(id)});
}

inline Json transform(BaseQueryTransformer& transformer, Json query) {
  return vexl_testing::run_fn([&] { return transformer.transform(std::move(query)); });
}

// Runs `make()`'s coroutine, cancels it after `after`, and returns how it
// ended (null when it finished first).
template <class Make>
std::exception_ptr cancel_after(Make make, std::chrono::milliseconds after) {
  return vexl_testing::cancel_after(make(), after, boost::asio::cancellation_type::terminal);
}

// The error message of `failure`, which must be an `E`.
template <class E>
std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  return {};
}

}  // namespace vexl_retrieval::query_transformer::testing
