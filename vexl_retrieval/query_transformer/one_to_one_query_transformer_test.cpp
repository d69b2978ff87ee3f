/*
 * Checks the one-to-one transformer against a scripted model: concurrent calls with results in
 * input order, how each input becomes prompt variables, which extraction shapes pass, how empty
 * extractions and failing calls are handled, that a subclass normaliser applies and how
 * construction resolves the model.
 */
#include "vexl_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Collects the variables of every recorded call, in recorded order.
std::vector<Json> recorded_variables(const ScriptedLMInvoker& model) {
  std::vector<Json> variables;
  for (const auto& call : model.calls()) variables.push_back(call.variables);
  return variables;
}

TEST(OneToOneQueryTransformer, RewritesEachInputConcurrentlyInInputOrder) {
  auto model = scripted_model();
  // Replies arrive in reverse order.
  model->on("a", ScriptedLMReply::text("A", 60ms)).on("b", ScriptedLMReply::text("B", 30ms));
  model->on("c", ScriptedLMReply::text("C"));
  OneToOneQueryTransformer transformer({.lm_invoker = model});
  // Though "c" answers first and "a" last, the results follow input order, and all three calls
  // overlap.
  EXPECT_EQ(transform(transformer, Json::array({"a", "b", "c"})), Json::array({"A", "B", "C"}));
  EXPECT_EQ(model->peak_in_flight(), 3u);
}

TEST(OneToOneQueryTransformer, PromptVariablesPerInput) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  OneToOneQueryTransformer transformer({.lm_invoker = model});
  const Json dict{{"query", "q"}, {"context", "c"}, {"slot", "retry"}};
  // A whole object is one input: it is sent as the variables of one call, and no key is treated
  // specially.
  transform(transformer, dict);
  // Inside a list, an object item is its own variables and a string item becomes {"query": item};
  // the blank "  " is sent as it is.
  transform(transformer, Json::array({Json{{"topic", "t"}}, "s", "  "}));
  // An empty object still makes a call, with no variables.
  transform(transformer, Json::object());
  EXPECT_EQ(recorded_variables(*model),
            (std::vector<Json>{dict, Json{{"topic", "t"}}, Json{{"query", "s"}}, Json{{"query", "  "}},
                               Json::object()}));
  // A variable named "slot" never selects a slot.
  EXPECT_EQ(model->calls()[0].slot, "default");
  // An empty list makes no call, so the count stays at five.
  EXPECT_TRUE(transform(transformer, Json::array()).empty());
  EXPECT_EQ(model->calls().size(), 5u);
}

TEST(OneToOneQueryTransformer, ExtractionShapeTable) {
  struct Case {
    Json extracted;
    std::optional<Json> result;  // empty: refused
    std::string shown = {};
  };
  const Case cases[] = {
      {"  spaced\n", Json::array({"  spaced\n"})},
      {"", Json::array({""})},
      {Json::array({"first", 2}), Json::array({"first"})},
      {Json::array({""}), Json::array({""})},
      {Json::array(), Json::array()},
      {Json::array({5, "x"}), std::nullopt, "5"},
      {42, std::nullopt, "42"},
      {nullptr, std::nullopt, "None"},
      {Json{{"a", "b"}}, std::nullopt, "{'a': 'b'}"},
  };
  // Each case uses a fixed extractor that ignores the model's answer, so only the extraction shape
  // decides the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extracted.dump());
    auto model = scripted_model();
    model->otherwise(ScriptedLMReply::text("ignored"));
    OneToOneQueryTransformer transformer(
        {.lm_invoker = model, .extract_func = [&](const Json&) { return c.extracted; }});
    try {
      Json got = transform(transformer, "q");
      // Reaching this line in a refused case fails the test and prints what came back.
      ASSERT_TRUE(c.result) << got.dump();
      EXPECT_EQ(got, *c.result);
    } catch (const RetrievalValueError& e) {
      EXPECT_FALSE(c.result);
      // The message shows the offending value Python-style; for a list it is the front item, since
      // only that is checked.
      EXPECT_EQ(e.what(), fmt::format("The extraction result is not a string: {}. Update the extractor to return a "
                                      "string and retry.",
                                      c.shown));
    }
  }
}

TEST(OneToOneQueryTransformer, DefaultExtractorOnModelOutputs) {
  auto model = scripted_model();
  vexl_inference::LMOutput several;
  several.text = "one";
  several.texts = {"one", "two"};
  model->on("texts", ScriptedLMReply{.output = several});
  model->on("structured", ScriptedLMReply::structured(Json{{"q", Json::array({"s1", "s2"})}, {"n", 1}}));
  model->on("nothing", ScriptedLMReply::structured(Json{{"n", 1}}));
  OneToOneQueryTransformer transformer({.lm_invoker = model});
  // The third answer has no string to extract, so that input is left out and two results remain.
  EXPECT_EQ(transform(transformer, Json::array({"texts", "structured", "nothing"})), Json::array({"one", "s1"}));
}

TEST(OneToOneQueryTransformer, EmptyExtractionSkipsThatInput) {
  auto model = scripted_model();
  model->on("a", ScriptedLMReply::text("A")).on("b", ScriptedLMReply::text("")).on("c", ScriptedLMReply::text("C"));
  // Maps an empty answer to an empty list, the shape that skips an input.
  OneToOneQueryTransformer transformer({.lm_invoker = model, .extract_func = [](const Json& result) -> Json {
                                          if (result == "") return Json::array();
                                          return result;
                                        }});
  EXPECT_EQ(transform(transformer, Json::array({"a", "b", "c"})), Json::array({"A", "C"}));
  model->on("b", ScriptedLMReply::text(""));
  // On its own, a skipped input leaves nothing, so the single output is null.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("b")), nullptr);
}

TEST(OneToOneQueryTransformer, AFailingCallEndsTheJoinAfterTheOthersEnd) {
  auto model = scripted_model();
  model->on("a", ScriptedLMReply::text("A", 80ms));
  model->on("b", ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("second failed"), 10ms));
  model->on("c", ScriptedLMReply::text("C", 60ms));
  OneToOneQueryTransformer transformer({.lm_invoker = model});
  try {
    // "b" fails at 10 ms while "a" and "c" are still running.
    transform(transformer, Json::array({"a", "b", "c"}));
    FAIL();
  } catch (const vexl_inference::InvokerRuntimeError& e) {
    // The original error and its message reach the caller unchanged.
    EXPECT_STREQ(e.what(), "second failed");
  }
  EXPECT_EQ(model->in_flight(), 0u);  // nothing left running
  model->on("a", ScriptedLMReply::text("A")).on("b", ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("x")));
  model->on("c", ScriptedLMReply::text("C"));
  // With EMPTY, one failed call empties the whole result, not just its own slot.
  transformer.on_error = ErrorHandling::EMPTY;
  EXPECT_EQ(transform(transformer, Json::array({"a", "b", "c"})), Json::array());
}

TEST(OneToOneQueryTransformer, AnItemThatIsNotStringOrObjectFailsBeforeAnyCall) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  OneToOneQueryTransformer transformer({.lm_invoker = model});
  // The check on 42 runs before "a" is sent, so no call is made under any policy.
  EXPECT_THROW(transform(transformer, Json::array({"a", 42})), RetrievalTypeError);
  transformer.on_error = ErrorHandling::EMPTY;
  EXPECT_EQ(transform(transformer, Json::array({"a", 42})), Json::array());
  transformer.on_error = ErrorHandling::KEEP;
  // KEEP returns the input items, each made into a string.
  EXPECT_EQ(transform(transformer, Json::array({"a", 42})), Json::array({"a", "42"}));
  EXPECT_TRUE(model->calls().empty());
}

// Uppercases what the model said: only the one-to-one transformer asks the
// instance for its normaliser.
class ShoutingRewriter : public OneToOneQueryTransformer {
 public:
  using OneToOneQueryTransformer::OneToOneQueryTransformer;
  // Prefixes each answer's text, so the result shows whether this override ran.
  Json _normalize_lm_output(const vexl_inference::LMOutput& output) const override {
    return "LOUD " + output.text;
  }
};

TEST(OneToOneQueryTransformer, ASubclassNormaliserApplies) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  ShoutingRewriter transformer(OneToOneQueryTransformerOptions{.lm_invoker = model});
  // The prefix shows that `_generate` asks the instance for its normaliser.
  EXPECT_EQ(transform(transformer, "q"), Json::array({"LOUD r"}));
}

TEST(OneToOneQueryTransformer, ConstructionResolvesTheModel) {
  auto model = scripted_model("m");
  auto fallback = scripted_model("f");
  model->otherwise(ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("down")));
  fallback->otherwise(ScriptedLMReply::text("from fallback"));
  // The failing primary model hands over to the fallback, whose answer is returned.
  OneToOneQueryTransformer with_fallback({.lm_invoker = model, .fallback_lms = {fallback}});
  EXPECT_EQ(transform(with_fallback, "q"), Json::array({"from fallback"}));

  // Neither a model nor a processor is given.
  EXPECT_THROW(OneToOneQueryTransformer(OneToOneQueryTransformerOptions{}), RetrievalValueError);
  auto processor =
      std::make_shared<vexl_inference::LMRequestProcessor>(vexl_inference::PromptTemplate("Rewrite."), fallback);
  // A model and a processor given together are refused too.
  EXPECT_THROW(OneToOneQueryTransformer(
                   OneToOneQueryTransformerOptions{.lm_invoker = model, .lm_request_processor = processor}),
               RetrievalValueError);

  vexl_core::LogCapture capture;
  // The processor alone is accepted with one warning, logged under the class's name.
  OneToOneQueryTransformer deprecated({.lm_request_processor = processor});
  auto warnings = capture.records(vexl_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].logger, "OneToOneQueryTransformer");
  // The processor wraps the fallback model, so the fallback's answer comes back.
  EXPECT_EQ(transform(deprecated, "q"), Json::array({"from fallback"}));
  EXPECT_EQ(fallback->calls().back().messages.front().content, "Rewrite.");  // the processor's prompt is bound
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
