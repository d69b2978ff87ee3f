/*
 * Checks the many-to-one transformer against a scripted model: how inputs become the variables of
 * exactly one call, when the combiner runs, which extraction shapes are accepted and what the
 * default extractor picks.
 */
#include "vexl_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace testing;

// Each case builds a fresh model and transformer so the single recorded call belongs to that case
// alone.
TEST(ManyToOneQueryTransformer, CombinesIntoOneCallTable) {
  struct Case {
    Json query;
    Json variables;
  };
  // An empty list still makes a call, with an empty "query"; an empty object makes one with no
  // variables at all.
  const Case cases[] = {
      {Json::array({"first", "second"}), Json{{"query", "first\n\nsecond"}}},
      {"alone", Json{{"query", "alone"}}},
      {Json::array(), Json{{"query", ""}}},
      {Json{{"query", Json::array({"a", "b"})}, {"topic", "t"}}, Json{{"query", "a\n\nb"}, {"topic", "t"}}},
      {Json{{"x", 1}, {"y", Json{{"z", "w"}}}}, Json{{"x", 1}, {"y", Json{{"z", "w"}}}}},
      {Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    auto model = scripted_model();
    model->otherwise(ScriptedLMReply::text("one"));
    ManyToOneQueryTransformer transformer({.lm_invoker = model});
    EXPECT_EQ(transform(transformer, c.query), Json::array({"one"}));
    ASSERT_EQ(model->calls().size(), 1u);
    EXPECT_EQ(model->calls()[0].variables, c.variables) << c.query.dump();
  }
}

TEST(ManyToOneQueryTransformer, CustomCombinerPerListOnly) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("one"));
  int combined = 0;
  // The counting combiner returns the list length, so the recorded variables show which values
  // went through it.
  ManyToOneQueryTransformer transformer({.lm_invoker = model, .combine_func = [&](const Json& queries) -> Json {
                                           ++combined;
                                           return queries.size();
                                         }});
  transform(transformer, "s");
  EXPECT_EQ(combined, 0);
  // Two list values run the combiner twice, giving 1 and 2; the plain string "w" is passed
  // untouched.
  transform(transformer, Json{{"a", Json::array({"x"})}, {"b", Json::array({"y", "z"})}, {"c", "w"}});
  EXPECT_EQ(combined, 2);
  EXPECT_EQ(model->calls().back().variables, (Json{{"a", 1}, {"b", 2}, {"c", "w"}}));
}

TEST(ManyToOneQueryTransformer, DefaultCombinerRefusesNonStrings) {
  auto model = scripted_model();
  model->otherwise(ScriptedLMReply::text("one"));
  ManyToOneQueryTransformer transformer({.lm_invoker = model});
  EXPECT_THROW(transform(transformer, Json::array({"a", 1})), RetrievalTypeError);
  // With KEEP the combiner's error gives back the input with each item made a string, and the
  // model is still never called.
  transformer.on_error = ErrorHandling::KEEP;
  EXPECT_EQ(transform(transformer, Json::array({"a", 1})), Json::array({"a", "1"}));
  EXPECT_TRUE(model->calls().empty());
}

TEST(ManyToOneQueryTransformer, ExtractionShapeTable) {
  const ExtractionCase cases[] = {
      {" q\n", Json::array({" q\n"})},
      {Json::array({"x", "y"}), Json::array({"x"})},
      {Json::array(), Json::array()},
      {Json::array({"x", 2}), std::nullopt, not_strings("['x', 2]")},
      {3, std::nullopt, not_list("3")},
      {nullptr, std::nullopt, not_list("None")},
      {Json{{"k", 1}}, std::nullopt, not_list("{'k': 1}")},
  };
  // Two inputs make only one call here, so each accepted extraction yields one result, not one per
  // input.
  expect_extraction<ManyToOneQueryTransformer>(Json::array({"a", "b"}), cases);
}

TEST(ManyToOneQueryTransformer, DefaultExtractorTakesTheFirstTextOrString) {
  auto model = scripted_model();
  vexl_inference::LMOutput several;
  several.text = "t1";
  several.texts = {"t1", "t2"};
  model->on("texts", ScriptedLMReply{.output = several});
  model->on("structured", ScriptedLMReply::structured(Json{{"q", Json::array({"s1", "s2"})}}));
  model->on("empty", ScriptedLMReply::structured(Json{{"n", 2}}));
  ManyToOneQueryTransformer transformer({.lm_invoker = model});
  // Of several texts only the first is returned.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("texts")), "t1");
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("structured")), "s1");
  // An answer with no string to extract gives an empty list, which `transform_str` turns into
  // null.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("empty")), nullptr);
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
