/*
 * Tests that `invoke` validates structured output against a data model or a JSON Schema, that a
 * call's schema replaces the invoker's, that `ResponseSchema` refuses bad schemas and picks its
 * name, and that `bind_prompt` carries a prompt while calling the same model. Scripted invokers
 * return canned structured or text replies and record each call's options.
 */
#include "vexl_inference/lm_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

// "top_k" defaults to 5, so a validated reply that leaves it out gains "top_k": 5.
vexl_model::ModelSpec answer_model() {
  return vexl_model::ModelSpec("Answer", {{.name = "query", .type = vexl_model::TypeSpec::str()},
                                          {.name = "top_k", .type = vexl_model::TypeSpec::integer(),
                                           .default_value = Json(5)}});
}

LMOutput run_invoke(BaseLMInvoker& invoker, LMInvokeOptions options = {}) {
  return vexl_testing::run_fn([&]() { return invoker.invoke({Message::user("q")}, std::move(options)); });
}

TEST(BaseLMInvoker, ValidatesStructuredOutputAgainstTheDataModel) {
  ScriptedLMInvoker invoker({.response_schema = answer_model()});
  // The extra key is dropped and the default filled: {"query": "q", "extra": 1} comes back as
  // {"query": "q", "top_k": 5}.
  invoker.on("", ScriptedLMReply::structured({{"query", "q"}, {"extra", 1}}));
  EXPECT_EQ(run_invoke(invoker).structured_output, (Json{{"query", "q"}, {"top_k", 5}}));

  // A string "top_k" fails; the error names the model and keeps the validation error as its cause.
  invoker.on("", ScriptedLMReply::structured({{"top_k", "many"}}));
  try {
    run_invoke(invoker);
    FAIL() << "expected an output error";
  } catch (const ProviderOutputError& error) {
    EXPECT_NE(error.message().find("'Answer'"), std::string::npos);
    EXPECT_TRUE(error.cause());
  }
}

TEST(BaseLMInvoker, ValidatesStructuredOutputAgainstAJsonSchema) {
  ResponseSchema schema(Json{{"title", "Pick"},
                             {"type", "object"},
                             {"properties", {{"n", {{"type", "integer"}}}}},
                             {"required", {"n"}}});
  EXPECT_EQ(schema.name(), "Pick");
  ScriptedLMInvoker invoker({.response_schema = schema});
  // The second reply fails because "two" is not an integer.
  invoker.on("", {ScriptedLMReply::structured({{"n", 2}}), ScriptedLMReply::structured({{"n", "two"}})});
  EXPECT_EQ(run_invoke(invoker).structured_output, (Json{{"n", 2}}));
  EXPECT_THROW(run_invoke(invoker), ProviderOutputError);
}

TEST(BaseLMInvoker, TheCallsSchemaReplacesTheInvokers) {
  ScriptedLMInvoker invoker({.response_schema = answer_model()});
  invoker.otherwise(ScriptedLMReply::structured({{"n", 1}}));
  LMInvokeOptions options;
  // The call's schema requires only "n", so {"n": 1} passes although it has no "query" for the
  // invoker's own model; the recorded options show the call's schema reached `_invoke`.
  options.response_schema = ResponseSchema(Json{{"type", "object"}, {"required", {"n"}}});
  EXPECT_EQ(run_invoke(invoker, options).structured_output, (Json{{"n", 1}}));
  ASSERT_EQ(invoker.calls().size(), 1u);
  EXPECT_EQ(invoker.calls()[0].options.response_schema->json_schema()["required"], Json::array({"n"}));
  // Without structured output there is nothing to validate.
  invoker.otherwise(ScriptedLMReply::text("plain"));
  EXPECT_EQ(run_invoke(invoker).text, "plain");
}

TEST(ResponseSchema, RefusesAnInvalidSchema) {
  // A non-string "type" is not a valid schema, an array is not an object, and a schema without a
  // title is named "response".
  EXPECT_THROW(ResponseSchema(Json{{"type", 12}}), InvokerValueError);
  EXPECT_THROW(ResponseSchema{Json::array()}, InvokerValueError);
  EXPECT_EQ(ResponseSchema(Json{{"type", "object"}}).name(), "response");
  EXPECT_EQ(ResponseSchema(answer_model()).name(), "Answer");
}

TEST(BindPrompt, CarriesThePromptAndCallsTheSameModel) {
  auto inner = std::make_shared<ScriptedLMInvoker>(ScriptedLMInvokerOptions{.response_schema = answer_model()});
  inner->otherwise(ScriptedLMReply::structured({{"query", "q"}}));
  auto bound = bind_prompt(inner, PromptTemplate("sys", "Q: {query}"));
  EXPECT_EQ(bound->prompt()->user(), "Q: {query}");
  // Binding leaves the inner invoker without a prompt; the bound one shares its model id and
  // schema.
  EXPECT_FALSE(inner->prompt());
  EXPECT_EQ(bound->model_id(), inner->model_id());
  EXPECT_EQ(bound->response_schema()->name(), "Answer");
  // The default is filled by the bound invoker's single validation, and the inner invoker records
  // one call.
  EXPECT_EQ(run_invoke(*bound).structured_output, (Json{{"query", "q"}, {"top_k", 5}}));
  EXPECT_EQ(inner->calls().size(), 1u);
  EXPECT_THROW(bind_prompt(nullptr, PromptTemplate()), InvokerValueError);
}

}  // namespace
}  // namespace vexl_inference
