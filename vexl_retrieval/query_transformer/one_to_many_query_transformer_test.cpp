/*
 * Checks the one-to-many transformer against a scripted model: concurrent calls flattened in input
 * order, accepted extraction shapes, the refusal of single output, the failure of one call and
 * that a subclass normaliser is ignored.
 */
#include "vexl_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "vexl_inference/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Builds a model output with several texts; `text` mirrors the first, or is empty when there are
// none.
vexl_inference::LMOutput texts(std::vector<std::string> all) {
  vexl_inference::LMOutput output;
  output.text = all.empty() ? "" : all.front();
  output.texts = std::move(all);
  return output;
}

TEST(OneToManyQueryTransformer, ExpandsEachInputConcurrentlyIntoOneFlatList) {
  auto model = scripted_model();
  // The delays make "a" finish last, yet its strings still come first.
  model->on("a", ScriptedLMReply{.output = texts({"a1", "a2"}), .delay = 60ms});
  model->on("b", ScriptedLMReply::text("b1", 30ms));
  model->on("c", ScriptedLMReply{.output = texts({"c1", "c1"})});
  OneToManyQueryTransformer transformer({.lm_invoker = model});
  // The repeated "c1" shows that duplicates are kept.
  EXPECT_EQ(transform(transformer, Json::array({"a", "b", "c"})), Json::array({"a1", "a2", "b1", "c1", "c1"}));
  // Three calls in flight at once shows that all inputs were sent together.
  EXPECT_EQ(model->peak_in_flight(), 3u);
  EXPECT_EQ(model->calls()[0].variables, (Json{{"query", "a"}}));
}

TEST(OneToManyQueryTransformer, ExtractionShapeTable) {
  const ExtractionCase cases[] = {
      {" q ", Json::array({" q ", " q "})},
      {"", Json::array({"", ""})},
      {Json::array({"x", "y"}), Json::array({"x", "y", "x", "y"})},
      {Json::array(), Json::array()},
      {Json::array({"a", 2}), std::nullopt, not_strings("['a', 2]")},
      {7, std::nullopt, not_list("7")},
      {nullptr, std::nullopt, not_list("None")},
      {Json{{"k", "v"}}, std::nullopt, not_list("{'k': 'v'}")},
  };
  // Two inputs give two calls with the same extraction, so every accepted result appears twice,
  // e.g. " q " becomes [" q ", " q "].
  expect_extraction<OneToManyQueryTransformer>(Json::array({"q1", "q2"}), cases);
}

TEST(OneToManyQueryTransformer, RefusesSingleOutputBeforeAnything) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  OneToManyQueryTransformer transformer({.lm_invoker = model, .on_error = ErrorHandling::KEEP});
  // Refused even for a null input and with KEEP, and before any model call.
  EXPECT_THROW(vexl_testing::run(transformer.transform_str(nullptr)), RetrievalNotImplementedError);
  EXPECT_THROW(vexl_testing::run(transformer.transform_str("q")), RetrievalNotImplementedError);
  EXPECT_TRUE(model->calls().empty());
}

TEST(OneToManyQueryTransformer, AFailingSecondCallFailsTheWholeAfterAllEnded) {
  auto model = scripted_model();
  model->on("a", ScriptedLMReply::text("A", 50ms));
  model->on("b", ScriptedLMReply::failure(vexl_inference::InvokerRuntimeError("second failed")));
  model->on("c", ScriptedLMReply::text("C", 30ms));
  OneToManyQueryTransformer transformer({.lm_invoker = model});
  // The caller sees the call's own error type, not a retrieval error, and no call is left in
  // flight afterwards.
  EXPECT_THROW(transform(transformer, Json::array({"a", "b", "c"})), vexl_inference::InvokerRuntimeError);
  EXPECT_EQ(model->in_flight(), 0u);
}

// A subclass normaliser does not change what this transformer returns.
class IgnoredNormaliser : public OneToManyQueryTransformer {
 public:
  using OneToManyQueryTransformer::OneToManyQueryTransformer;
  // Would replace every answer with "changed" if it were used.
  Json _normalize_lm_output(const vexl_inference::LMOutput&) const override { return "changed"; }
};

TEST(OneToManyQueryTransformer, ASubclassNormaliserDoesNotApply) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  IgnoredNormaliser transformer(OneToManyQueryTransformerOptions{.lm_invoker = model});
  // An object input is sent whole as the variables of one call, and the result is the model's own
  // "r".
  EXPECT_EQ(transform(transformer, Json{{"query", "q"}, {"context", "c"}}), Json::array({"r"}));
  EXPECT_EQ(model->calls()[0].variables, (Json{{"query", "q"}, {"context", "c"}}));
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
