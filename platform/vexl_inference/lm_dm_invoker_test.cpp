// The language-model decisions model, against a loopback chat server and a
// scripted model.

#include "vexl_inference/lm_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vexl_core/secret.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/invoker_builders.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;
using vexl_testing::HttpServer;

// One question of each kind; the score question has three levels, so its answer must be 0, 1 or 2.
const DMState state = {{"description", "A query and documents."}, {"query", "capital of France"}};
const DMQuestions questions = {
    {"doc_0", DMQuestion::score("Rate: Paris is the capital.", {"off", "partial", "exact"})},
    {"tone", DMQuestion::choice("Pick the tone.", {"formal", "casual"})},
};

// Runs the coroutine to completion and returns its response; hyperparameters pass through
// unchanged.
DMResponse ask(BaseDMInvoker& invoker, std::optional<vexl_core::Kwargs> hyperparameters = std::nullopt) {
  return vexl_testing::run_fn([&] { return invoker.invoke(state, questions, std::move(hyperparameters)); });
}

// A built "openai-compatible" decisions model whose chat server answers
// every request with `content`.
std::shared_ptr<BaseDMInvoker> judge_answering(const std::string& content) {
  // Resetting the shared server first means the requests checked later come from this judge alone.
  auto& server = HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([content](const Json&) {
    return std::vector<std::string>{content};
  }));
  // The loopback server is the chat endpoint, with a short timeout; the secret becomes the bearer
  // token checked below.
  return build_dm_invoker("openai-compatible/judge", vexl_core::Secret("sk-dm"),
                          {{"base_url", server.url("/v1")}, {"timeout", 5}});
}

TEST(LMDMInvoker, AsksForOneAnswerPerQuestionUnderItsSchema) {
  auto judge = judge_answering(R"({"doc_0": 2, "tone": "formal"})");
  EXPECT_NE(dynamic_cast<LMDMInvoker*>(judge.get()), nullptr);
  // The temperature appears as a top-level field of the request body.
  auto response = ask(*judge, Json{{"temperature", 0}});

  EXPECT_EQ(response.answers.size(), 2u);
  EXPECT_EQ(std::get<ScoreAnswer>(response.answers.at("doc_0")).score(), Json(2));
  EXPECT_EQ(std::get<ChoiceAnswer>(response.answers.at("tone")).choice, "formal");

  const auto requests = HttpServer::shared().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = requests[0].json();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-dm");
  EXPECT_EQ(request["model"], "judge");
  EXPECT_EQ(request["temperature"], 0);
  EXPECT_EQ(request["response_format"]["type"], "json_schema");
  // The maximum is 2 because the score question has three levels.
  const Json expected_schema = {
      {"title", "DMAnswers"},
      {"type", "object"},
      {"properties",
       {{"doc_0", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2}}},
        {"tone", {{"type", "string"}, {"enum", {"formal", "casual"}}}}}},
      {"required", {"doc_0", "tone"}},
      {"additionalProperties", false}};
  EXPECT_EQ(request["response_format"]["json_schema"]["schema"], expected_schema);

  ASSERT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][0]["role"], "system");
  // The user message is the JSON request text; parsing it back shows the levels keyed "0" to "2"
  // and the options in order.
  const auto asked = Json::parse(request["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(asked["state"], (Json{{"description", "A query and documents."}, {"query", "capital of France"}}));
  EXPECT_EQ(asked["questions"]["doc_0"],
            (Json{{"type", "score"},
                  {"instructions", "Rate: Paris is the capital."},
                  {"levels", {{"0", "off"}, {"1", "partial"}, {"2", "exact"}}}}));
  EXPECT_EQ(asked["questions"]["tone"]["options"], (Json{"formal", "casual"}));
}

TEST(LMDMInvoker, RefusesAnswersThatAreNotJsonOrDoNotFit) {
  // Each reply breaks one rule: prose instead of JSON, a level above 2, a fractional level, a
  // missing answer, an option not listed, and an array instead of an object.
  for (const std::string content : {"Level 2, formal.", R"({"doc_0": 3, "tone": "formal"})",
                                    R"({"doc_0": 1.5, "tone": "formal"})", R"({"doc_0": 1})",
                                    R"({"doc_0": 1, "tone": "rude"})", "[1, 2]"}) {
    auto judge = judge_answering(content);
    EXPECT_THROW(ask(*judge), ProviderOutputError) << content;
  }
}

TEST(LMDMInvoker, ReadsTheTextOfAModelWithoutStructuredOutput) {
  auto model = std::make_shared<ScriptedLMInvoker>();
  // Three asks take these text-only replies in turn: a valid answer, text that is not JSON, then a
  // level of 9, past the highest level.
  model->on("", {ScriptedLMReply::text(R"({"doc_0": 0, "tone": "casual"})"), ScriptedLMReply::text("no JSON"),
                 ScriptedLMReply::text(R"({"doc_0": 9, "tone": "casual"})")});
  LMDMInvoker judge(model);
  auto response = ask(judge);
  EXPECT_EQ(std::get<ScoreAnswer>(response.answers.at("doc_0")).score(), Json(0));
  EXPECT_EQ(std::get<ChoiceAnswer>(response.answers.at("tone")).choice, "casual");
  EXPECT_THROW(ask(judge), ProviderOutputError);
  EXPECT_THROW(ask(judge), ProviderOutputError);
  // A JSON array of hyperparameters is refused before the model is called.
  EXPECT_THROW(ask(judge, Json::array({1})), InvokerValueError);
  EXPECT_THROW(LMDMInvoker(nullptr), InvokerValueError);
}

}  // namespace
}  // namespace vexl_inference
