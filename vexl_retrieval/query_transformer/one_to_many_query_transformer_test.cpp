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

vexl_inference::LMOutput texts(std::vector<std::string> all) {
  vexl_inference::LMOutput output;
  output.text = all.empty() ? "" : all.front();
  output.texts = std::move(all);
  return output;
}

TEST(OneToManyQueryTransformer, ExpandsEachInputConcurrentlyIntoOneFlatList) {
  auto model = scripted_model();
  model->on("a", ScriptedLMReply{.output = texts({"a1", "a2"}), .delay = 60ms});
  model->on("b", ScriptedLMReply::text("b1", 30ms));
  model->on("c", ScriptedLMReply{.output = texts({"c1", "c1"})});
  OneToManyQueryTransformer transformer({.lm_invoker = model});
  EXPECT_EQ(transform(transformer, Json::array({"a", "b", "c"})), Json::array({"a1", "a2", "b1", "c1", "c1"}));
  EXPECT_EQ(model->peak_in_flight(), 3u);
  EXPECT_EQ(model->calls()[0].variables, (Json{{"query", "a"}}));
}

TEST(OneToManyQueryTransformer, ExtractionShapeTable) {
  const std::string not_strings = "Expected list of strings, but found non-string items in: {}. Update the extractor "
                                  "to return only strings and retry.";
  const std::string not_list = "The extraction result is not a string or list: {}. Update the extractor to return "
                               "a string or list and retry.";
  struct Case {
    Json extracted;
    std::optional<Json> result;
    std::string error = {};
  };
  const Case cases[] = {
      {" q ", Json::array({" q ", " q "})},
      {"", Json::array({"", ""})},
      {Json::array({"x", "y"}), Json::array({"x", "y", "x", "y"})},
      {Json::array(), Json::array()},
      {Json::array({"a", 2}), std::nullopt, fmt::format(fmt::runtime(not_strings), "['a', 2]")},
      {7, std::nullopt, fmt::format(fmt::runtime(not_list), "7")},
      {nullptr, std::nullopt, fmt::format(fmt::runtime(not_list), "None")},
      {Json{{"k", "v"}}, std::nullopt, fmt::format(fmt::runtime(not_list), "{'k': 'v'}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extracted.dump());
    auto model = scripted_model();
    model->otherwise(ScriptedLMReply::text("ignored"));
    OneToManyQueryTransformer transformer(
        {.lm_invoker = model, .extract_func = [&](const Json&) { return c.extracted; }});
    try {
      Json got = transform(transformer, Json::array({"q1", "q2"}));
      ASSERT_TRUE(c.result) << got.dump();
      EXPECT_EQ(got, *c.result);
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    transformer.on_error = ErrorHandling::EMPTY;
    if (!c.result) {
      EXPECT_EQ(transform(transformer, "q"), Json::array());
    }
  }
}

TEST(OneToManyQueryTransformer, RefusesSingleOutputBeforeAnything) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  OneToManyQueryTransformer transformer({.lm_invoker = model, .on_error = ErrorHandling::KEEP});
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
  EXPECT_THROW(transform(transformer, Json::array({"a", "b", "c"})), vexl_inference::InvokerRuntimeError);
  EXPECT_EQ(model->in_flight(), 0u);
}

// A subclass normaliser does not change what this transformer returns.
class IgnoredNormaliser : public OneToManyQueryTransformer {
 public:
  using OneToManyQueryTransformer::OneToManyQueryTransformer;
  Json _normalize_lm_output(const vexl_inference::LMOutput&) const override { return "changed"; }
};

TEST(OneToManyQueryTransformer, ASubclassNormaliserDoesNotApply) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("r"));
  IgnoredNormaliser transformer(OneToManyQueryTransformerOptions{.lm_invoker = model});
  EXPECT_EQ(transform(transformer, Json{{"query", "q"}, {"context", "c"}}), Json::array({"r"}));
  EXPECT_EQ(model->calls()[0].variables, (Json{{"query", "q"}, {"context", "c"}}));
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
