/*
 * Tests ScriptedLMInvoker through vexl_testing::run_fn, which waits on each call. They cover
 * per-key reply queues and the error when a queue runs dry, a key function that reads the slot,
 * and the in-flight counters when calls overlap. Each test builds its own invoker, so queued
 * replies and recorded calls never carry over from one test to the next.
 */
#include "vexl_inference/scripted_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "vexl_core/gather.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Sends one user message "m" with the given variables, so the default key is the "query" variable.
// run_fn returns the call's output or rethrows its error.
LMOutput ask(ScriptedLMInvoker& invoker, Json variables) {
  LMInvokeOptions options;
  options.variables = std::move(variables);
  return vexl_testing::run_fn([&]() { return invoker.invoke({Message::user("m")}, std::move(options)); });
}

TEST(ScriptedLMInvoker, AnswersFromAQueuePerKey) {
  ScriptedLMInvoker invoker;
  invoker.on("a", {ScriptedLMReply::text("a1"), ScriptedLMReply::text("a2")});
  invoker.on("b", ScriptedLMReply::failure(InvokerRuntimeError("b fails")));
  // The queue for "a" holds a1 then a2. The failing "b" call between the two does not consume
  // either of them, so the third call still gets a2.
  EXPECT_EQ(ask(invoker, {{"query", "a"}}).text, "a1");
  EXPECT_THROW(ask(invoker, {{"query", "b"}}), InvokerRuntimeError);
  EXPECT_EQ(ask(invoker, {{"query", "a"}}).texts, (std::vector<std::string>{"a2"}));
  // The fourth "a" call finds its queue empty and no otherwise reply set, so it fails with an
  // error that names the key in quotes.
  try {
    ask(invoker, {{"query", "a"}});
    FAIL() << "the queue of 'a' is empty";
  } catch (const InvokerRuntimeError& error) {
    EXPECT_NE(error.message().find("'a'"), std::string::npos);
  }
  // The otherwise reply is set only now, so the earlier empty-queue call still failed. The
  // function receives the recorded call and echoes its first message.
  invoker.otherwise([](const LMCall& call) { return ScriptedLMReply::text("echo " + call.messages[0].content); });
  EXPECT_EQ(ask(invoker, {{"query", "zzz"}}).text, "echo m");
  // Five calls are recorded, the failed ones included. Index 1 is the "b" call that threw.
  ASSERT_EQ(invoker.calls().size(), 5u);
  EXPECT_EQ(invoker.calls()[1].variables, (Json{{"query", "b"}}));
}

TEST(ScriptedLMInvoker, KeysByAFunctionWhenGiven) {
  // The key comes from the slot, so the call needs no "query" variable.
  ScriptedLMInvoker invoker({.key = [](const LMCall& call) { return call.slot; }});
  invoker.on("retry", ScriptedLMReply::structured({{"fixed", true}}));
  LMInvokeOptions options;
  options.slot = "retry";
  auto output = vexl_testing::run_fn([&]() { return invoker.invoke({Message::user("m")}, std::move(options)); });
  EXPECT_EQ(output.structured_output, (Json{{"fixed", true}}));
  // A structured reply also yields its compact JSON dump as text.
  EXPECT_EQ(output.text, "{\"fixed\":true}");
}

TEST(ScriptedLMInvoker, CountsCallsInFlight) {
  auto invoker = std::make_shared<ScriptedLMInvoker>();
  // The 20 ms delay keeps each call pending while the others start, so all four overlap.
  invoker->otherwise(ScriptedLMReply::text("x", 20ms));
  auto outputs = vexl_testing::run_fn([&]() {
    std::vector<vexl_core::awaitable<LMOutput>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(invoker->invoke({Message::user("m")}));
    return vexl_core::gather(std::move(calls));
  });
  EXPECT_EQ(outputs.size(), 4u);
  // gather runs the four calls together, so the peak reaches 4. Once every call has answered, the
  // count is back to 0.
  EXPECT_EQ(invoker->peak_in_flight(), 4u);
  EXPECT_EQ(invoker->in_flight(), 0u);
}

}  // namespace
}  // namespace vexl_inference
