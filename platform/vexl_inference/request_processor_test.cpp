/*
 * Tests how the processor picks its result, how it falls back to a second model, and how it hands
 * over a prompt-bound cascade. They also check that a null invoker is refused. Each test uses
 * `ScriptedLMInvoker`, whose replies are chosen by the "query" prompt variable. The last test
 * lists the texts that `json_output_parser` accepts and refuses.
 */
#include "vexl_inference/request_processor.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<ScriptedLMInvoker> model(std::string id) {
  return std::make_shared<ScriptedLMInvoker>(ScriptedLMInvokerOptions{.model_id = std::move(id)});
}

Json process(LMRequestProcessor& processor, Json variables) {
  // `run_fn` drives the coroutine to completion and gives back its value.
  return vexl_testing::run_fn([&]() { return processor.process(std::move(variables)); });
}

TEST(LMRequestProcessor, ReturnsTheParsedValueElseStructuredOutputElseText) {
  auto m = model("m");
  // Each `on` queues one reply that is used up once, so each query key is asked for only once in
  // this test.
  m->on("text", ScriptedLMReply::text("plain"));
  m->on("structured", ScriptedLMReply::structured({{"k", 1}}));
  m->on("json", ScriptedLMReply::text("```json\n{\"k\": 2}\n```"));
  LMRequestProcessor plain(PromptTemplate("sys", "Q: {query}"), m);
  EXPECT_EQ(process(plain, {{"query", "text"}}), Json("plain"));
  EXPECT_EQ(process(plain, {{"query", "structured"}}), (Json{{"k", 1}}));
  // The first call was the "text" query. The system text and the filled template arrive as two
  // separate messages.
  EXPECT_EQ(m->calls()[0].messages, (std::vector<Message>{Message::system("sys"), Message::user("Q: text")}));

  // The reply key comes from the variables, not the prompt, so an empty template still finds the
  // "json" reply.
  LMRequestProcessor parsing(PromptTemplate(), m, {.output_parser = json_output_parser()});
  EXPECT_EQ(process(parsing, {{"query", "json"}}), (Json{{"k", 2}}));
}

TEST(LMRequestProcessor, FallsBackAndHandsOverABoundCascade) {
  auto primary = model("p");
  // The primary fails on every call, so every answer has to come from the fallback.
  primary->otherwise(ScriptedLMReply::failure(InvokerRuntimeError("down")));
  auto fallback = model("f");
  fallback->otherwise(ScriptedLMReply::text("from fallback"));
  PromptTemplate prompt(std::nullopt, "Q: {query}");
  LMRequestProcessor processor(prompt, primary, {.fallback_lms = {fallback}});
  EXPECT_EQ(process(processor, {{"query", "x"}}), Json("from fallback"));
  // With no system text, the fallback gets only the user message, which shows its prompt was bound
  // too.
  EXPECT_EQ(fallback->calls()[0].messages, (std::vector<Message>{Message::user("Q: x")}));

  auto cascade = processor.to_lm_invoker_cascade();
  ASSERT_TRUE(cascade.lm_invoker);
  EXPECT_EQ(cascade.lm_invoker->prompt(), prompt);
  EXPECT_EQ(cascade.lm_invoker->model_id(), "p");
  ASSERT_EQ(cascade.fallback_lms.size(), 1u);
  EXPECT_EQ(cascade.fallback_lms[0]->prompt(), prompt);
  EXPECT_EQ(cascade.fallback_lms[0]->model_id(), "f");

  // Null invoker: construction must throw rather than fail later on a call.
  EXPECT_THROW(LMRequestProcessor(prompt, nullptr), InvokerValueError);
}

TEST(JsonOutputParser, AcceptsStrictJsonWithAnOptionalFence) {
  const auto parse = json_output_parser();
  struct Case {
    std::string text;
    Json expected;
  };
  const std::vector<Case> good = {
      {"{\"a\": 1}", {{"a", 1}}},
      {"  [1, 2]\n", Json::array({1, 2})},
      {"```json\n{\"a\": 1}\n```", {{"a", 1}}},
      {"\n```\n{\"a\": 1}\n```\n", {{"a", 1}}},
      {"```JSON\n\"text\"\n```", Json("text")},
      {"null", nullptr},
  };
  for (const auto& c : good) EXPECT_EQ(parse(c.text), c.expected) << c.text;
  // Refused cases, in order: empty text, an unquoted key, a trailing comma, prose before the JSON,
  // a non-JSON fence, a fence on one line, and trailing text.
  for (const std::string bad : {"", "{a: 1}", "{\"a\": 1,}", "Sure! {\"a\": 1}", "```python\n{\"a\": 1}\n```",
                                "```json {\"a\": 1}```", "{\"a\": 1} trailing"}) {
    EXPECT_THROW(parse(bad), ProviderOutputError) << bad;
  }
}

}  // namespace
}  // namespace vexl_inference
