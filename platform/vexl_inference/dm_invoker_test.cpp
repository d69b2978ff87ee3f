/*
 * Tests the question factories, `ScoreAnswer`'s number check and `BaseDMInvoker`'s validation. It
 * also checks, through a scripted invoker behind a small component, what is recorded, answered,
 * delayed and thrown.
 */
#include "vexl_inference/dm_invoker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "vexl_inference/dm_component.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_dm_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using namespace std::chrono_literals;

// Makes the protected `_invoke_dm` public so the tests can call it.
class Asker : public DMComponent {
 public:
  using DMComponent::_invoke_dm;
  using DMComponent::DMComponent;
};

TEST(DMQuestion, FactoriesSetTheKind) {
  const auto score = DMQuestion::score("Grade {document}", {"bad", "good"});
  EXPECT_EQ(score.type, DMQuestionType::SCORE);
  EXPECT_EQ(score.instructions, "Grade {document}");
  EXPECT_EQ(score.criteria, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(DMQuestion::choice("Pick", {"a"}).type, DMQuestionType::CHOICE);
  EXPECT_EQ(to_string(DMQuestionType::SCORE), "score");
}

TEST(ScoreAnswer, KeepsTheNumberAsGiven) {
  // An integer and a float with the same value serialize differently ("5" and "5.0"), which shows
  // the number is kept as given.
  EXPECT_EQ(ScoreAnswer(5).score().dump(), "5");
  EXPECT_EQ(ScoreAnswer(5.0).score().dump(), "5.0");
  EXPECT_EQ(ScoreAnswer(3.5).value(), 3.5);
  EXPECT_THROW(ScoreAnswer(true), InvokerValueError);
  EXPECT_THROW(ScoreAnswer("5"), InvokerValueError);
}

TEST(ScriptedDMInvoker, RecordsCallsAndAnswersByDefault) {
  auto invoker = std::make_shared<ScriptedDMInvoker>();
  Asker asker(invoker);
  const DMState state = {{"description", "d"}, {"query", "q"}};
  const DMQuestions questions = {{"question_0", DMQuestion::score("s", {"a", "b"})},
                                 {"question_1", DMQuestion::choice("c", {"x", "y"})}};
  const auto response = vexl_testing::run(asker._invoke_dm(state, questions, vexl_core::Kwargs{{"temperature", 0}}));
  ASSERT_EQ(invoker->calls.size(), 1u);
  EXPECT_EQ(invoker->calls[0].state, state);
  EXPECT_EQ(invoker->calls[0].questions, questions);
  EXPECT_EQ(invoker->calls[0].hyperparameters, (vexl_core::Kwargs{{"temperature", 0}}));
  // With no scripted answer, the test expects score 0 and the first option, "x".
  EXPECT_EQ(std::get<ScoreAnswer>(response.answers.at("question_0")), ScoreAnswer(0));
  EXPECT_EQ(std::get<ChoiceAnswer>(response.answers.at("question_1")).choice, "x");
}

TEST(ScriptedDMInvoker, ScriptsAnswersDelayAndFailure) {
  auto invoker = std::make_shared<ScriptedDMInvoker>();
  invoker->answer = [](const DMCall& call) {
    DMResponse r;
    r.answers.emplace(call.questions.front().first, ScoreAnswer(4));
    return r;
  };
  invoker->delay = 10ms;
  const auto start = std::chrono::steady_clock::now();
  const auto response = vexl_testing::run(invoker->invoke({}, {{"q", DMQuestion::score("s", {"a"})}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_EQ(std::get<ScoreAnswer>(response.answers.at("q")).score(), 4);
  // The two-argument `invoke` records no hyperparameters.
  EXPECT_FALSE(invoker->calls[0].hyperparameters);

  invoker->failure = std::make_exception_ptr(ProviderOverloadedError("busy"));
  EXPECT_THROW(vexl_testing::run(invoker->invoke({}, {{"q", DMQuestion::score("s", {"a"})}})),
               ProviderOverloadedError);
  // The failing call is still recorded, which brings the count to two.
  EXPECT_EQ(invoker->calls.size(), 2u);
}

TEST(BaseDMInvoker, RefusesBadQuestionSetsBeforeCallingTheModel) {
  auto invoker = std::make_shared<ScriptedDMInvoker>();
  const auto q = DMQuestion::score("s", {"a", "b"});
  EXPECT_THROW(vexl_testing::run(invoker->invoke({}, {{"a", q}, {"a", q}})), InvokerValueError);
  EXPECT_THROW(vexl_testing::run(invoker->invoke({}, {{"", q}})), InvokerValueError);
  EXPECT_THROW(vexl_testing::run(invoker->invoke({}, {{"a", DMQuestion::score("s", {})}})), InvokerValueError);
  // None of the refused sets reached `_invoke`, so no call was recorded.
  EXPECT_TRUE(invoker->calls.empty());
}

}  // namespace
}  // namespace vexl_inference
