/*
 * Tests `LMComponent` using scripted invokers whose replies and failures are set per test. The
 * tests cover fallback order and the warnings it logs, cancellation, per-slot invokers and
 * templates, rejected configurations, and structured output.
 */
#include "vexl_inference/component.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/cancellation_type.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds a scripted invoker with the given model id and an optional prompt of its own.
std::shared_ptr<ScriptedLMInvoker> model(std::string id, std::optional<PromptTemplate> prompt = std::nullopt) {
  return std::make_shared<ScriptedLMInvoker>(
      ScriptedLMInvokerOptions{.model_id = std::move(id), .prompt = std::move(prompt)});
}

// Drives the coroutine to completion and returns its output, so exceptions surface directly in the
// test body.
LMOutput call(LMComponent& component, Json variables, LMCallOptions options = {}) {
  return vexl_testing::run_fn(
      [&]() { return component._invoke_lm(std::move(variables), std::move(options)); });
}

TEST(LMComponent, FallsBackInOrderAndRaisesTheLastError) {
  struct Case {
    std::string name;
    std::vector<bool> fails;  // per invoker, primary first
    std::string expected;     // the answering model, or "" when all fail
    // One warning is expected per failure that falls back; the last failure is rethrown rather
    // than logged. Examples: {true,true,false} expects 2 warnings, two failing models expect 1,
    // and a single failing model expects 0.
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"primary answers", {false, false}, "m0", 0},
      {"first fallback answers", {true, false, false}, "m1", 1},
      {"second fallback answers", {true, true, false}, "m2", 2},
      {"all fail", {true, true}, "", 1},
      {"one model fails", {true}, "", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ScriptedLMInvoker>> models;
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
      auto id = "m" + std::to_string(i);
      models.push_back(model(id));
      models.back()->otherwise(c.fails[i] ? ScriptedLMReply::failure(InvokerRuntimeError("down " + id))
                                          : ScriptedLMReply::text(id));
    }
    // `models[0]` is the primary and the rest are fallbacks in index order.
    LMComponent component(models[0], std::vector<LMInvokerPtr>(models.begin() + 1, models.end()));
    // The capture is created before the call so that it records the warnings the call logs.
    vexl_core::LogCapture capture;
    if (c.expected.empty()) {
      try {
        call(component, {{"query", "q"}});
        ADD_FAILURE() << c.name;
      } catch (const InvokerRuntimeError& error) {
        // The caller sees the last model's own error, for example "down m1" when two models fail.
        EXPECT_EQ(error.message(), "down m" + std::to_string(c.fails.size() - 1)) << c.name;
      }
    } else {
      EXPECT_EQ(call(component, {{"query", "q"}}).text, c.expected) << c.name;
    }
    auto warnings = capture.records(vexl_core::LogLevel::warning);
    ASSERT_EQ(warnings.size(), c.warnings) << c.name;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // Warnings follow the order of the routes, so warning i names model "m" + i.
      EXPECT_EQ(warnings[i].fields["model_id"], "m" + std::to_string(i)) << c.name;
      EXPECT_EQ(warnings[i].fields["error_type"], "InvokerRuntimeError") << c.name;
      // The warning message must not include the error text, only the model id and error type.
      EXPECT_EQ(warnings[i].message.find("down"), std::string::npos) << "no error text: " << c.name;
    }
  }
}

// A plain `std::runtime_error` falls back too; no invoker-specific exception type is required.
TEST(LMComponent, AnyOrdinaryErrorFallsBack) {
  auto primary = model("m0");
  primary->otherwise(ScriptedLMReply::failure(std::runtime_error("boom")));
  auto fallback = model("m1");
  fallback->otherwise(ScriptedLMReply::text("ok"));
  LMComponent component(primary, {fallback});
  EXPECT_EQ(call(component, {{"query", "q"}}).text, "ok");
}

TEST(LMComponent, CancellationNeverFallsBack) {
  auto primary = model("m0");
  // The primary would reply only after 10s, so the call is still pending when the cancellation
  // arrives at 20ms.
  primary->otherwise(ScriptedLMReply::text("late", 10s));
  auto fallback = model("m1");
  fallback->otherwise(ScriptedLMReply::text("fallback"));
  LMComponent component(primary, {fallback});

  const auto start = std::chrono::steady_clock::now();
  const auto failure =
      vexl_testing::cancel_after(component._invoke_lm({{"query", "q"}}), 20ms, boost::asio::cancellation_type::terminal);
  EXPECT_TRUE(failure);
  EXPECT_TRUE(vexl_core::is_cancellation(failure));
  // Finishing well before 5s shows the call did not wait out the primary's delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The fallback must never be called after a cancellation.
  EXPECT_TRUE(fallback->calls().empty());
  // The primary's interrupted call must have finished, leaving no call in flight.
  EXPECT_EQ(primary->in_flight(), 0u);
}

TEST(LMComponent, SlotsSelectTheirModelsAndTemplates) {
  auto main_model = model("main");
  main_model->otherwise(ScriptedLMReply::text("main"));
  auto retry_model = model("retry", PromptTemplate(std::nullopt, "Fix: {query}"));
  retry_model->otherwise(ScriptedLMReply::text("retry"));
  auto own_system = model("own", PromptTemplate("Own system"));
  own_system->otherwise(ScriptedLMReply::text("own"));

  // The "default" slot's template uses `{query}`, so its system text is formatted with the
  // variables, giving "Default for q".
  LMComponent component({{"default", {.prompt_vars = {"query"}, .default_system_template = "Default for {query}"}},
                         {"retry", {.default_system_template = "Retry system"}}},
                        {{"default", main_model}, {"retry", retry_model}}, {{"retry", {own_system}}});

  EXPECT_EQ(call(component, {{"query", "q"}}).text, "main");
  EXPECT_EQ(main_model->calls()[0].messages,
            (std::vector<Message>{Message::system("Default for q"), Message::user("q")}));
  EXPECT_EQ(main_model->calls()[0].slot, "default");

  LMCallOptions retry;
  retry.slot = "retry";
  retry.history = {Message::assistant("earlier")};
  EXPECT_EQ(call(component, {{"query", "q"}}, retry).text, "retry");
  // History sits between the system message and the user message. The retry invoker's own user
  // template is kept, while the system text comes from the slot.
  EXPECT_EQ(retry_model->calls()[0].messages,
            (std::vector<Message>{Message::system("Retry system"), Message::assistant("earlier"),
                                  Message::user("Fix: q")}));
  EXPECT_EQ(retry_model->calls()[0].slot, "retry");
  EXPECT_EQ(retry_model->calls()[0].variables, (Json{{"query", "q"}}));

  // Once the retry model fails, the call falls back to `own_system`, which keeps "Own system"
  // instead of the slot's "Retry system".
  retry_model->otherwise(ScriptedLMReply::failure(InvokerRuntimeError("down")));
  EXPECT_EQ(call(component, {{"query", "q"}}, retry).text, "own");
  EXPECT_EQ(own_system->calls()[0].messages.front(), Message::system("Own system"));

  EXPECT_EQ(component.lm_invoker("retry"), retry_model);
  EXPECT_EQ(component.fallback_lms("retry"), (std::vector<LMInvokerPtr>{own_system}));
  EXPECT_EQ(component.lm_slots().at("default").prompt_vars, (std::set<std::string>{"query"}));

  LMCallOptions unknown;
  unknown.slot = "nope";
  // A slot that was never declared throws before any invoker is called.
  EXPECT_THROW(call(component, {{"query", "q"}}, unknown), InvokerValueError);
}

TEST(LMComponent, WithoutSlotsTheOnlyModelIsDefault) {
  auto only = model("only");
  only->otherwise(ScriptedLMReply::text("a"));
  LMComponent component(only);
  LMCallOptions named;
  named.slot = "default";
  // A component without slots still answers to an explicit "default", but rejects any other name.
  EXPECT_EQ(call(component, {{"query", "q"}}, named).text, "a");
  named.slot = "retry";
  EXPECT_THROW(call(component, {{"query", "q"}}, named), InvokerValueError);
  // Array variables are refused because they are not a JSON object.
  EXPECT_THROW(call(component, Json::array()), InvokerValueError);
  EXPECT_TRUE(component.lm_slots().empty());
}

TEST(LMComponent, RefusesBadModelConfigurations) {
  auto m = model("m");
  using Slots = std::map<std::string, LMComponentSlot>;
  using Invokers = std::map<std::string, LMInvokerPtr>;
  using Fallbacks = std::map<std::string, std::vector<LMInvokerPtr>>;
  struct Case {
    std::string name;
    Slots slots;
    Invokers invokers;
    Fallbacks fallbacks;
  };
  // Each case breaks exactly one constructor rule; "bad slot template" has an unbalanced brace in
  // the slot's system template.
  const std::vector<Case> cases = {
      {"no default slot", {{"retry", {}}}, {{"retry", m}}, {}},
      {"invoker for an undeclared slot", {{"default", {}}}, {{"default", m}, {"other", m}}, {}},
      {"fallback for an undeclared slot", {{"default", {}}}, {{"default", m}}, {{"other", {m}}}},
      {"declared slot without invoker", {{"default", {}}, {"retry", {}}}, {{"default", m}}, {}},
      {"null invoker", {{"default", {}}}, {{"default", nullptr}}, {}},
      {"null fallback", {{"default", {}}}, {{"default", m}}, {{"default", {nullptr}}}},
      {"bad slot template", {{"default", {.default_system_template = "a } b"}}}, {{"default", m}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(LMComponent(c.slots, c.invokers, c.fallbacks), InvokerValueError) << c.name;
  }
  // The single-model constructors refuse a null primary or a null fallback.
  EXPECT_THROW(LMComponent(nullptr), InvokerValueError);
  EXPECT_THROW(LMComponent(m, {nullptr}), InvokerValueError);
}

TEST(LMComponent, ParsesStructuredOutputOrNull) {
  EXPECT_EQ(LMComponent::_parse_structured_output(LMOutput::from_structured({{"a", 1}})), (Json{{"a", 1}}));
  // Text that merely looks like JSON yields null; only `structured_output` counts.
  EXPECT_TRUE(LMComponent::_parse_structured_output(LMOutput::from_text("{\"a\": 1}")).is_null());
}

}  // namespace
}  // namespace vexl_inference
