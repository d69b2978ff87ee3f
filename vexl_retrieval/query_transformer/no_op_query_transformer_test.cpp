/*
 * Checks that the no-op transformer only reshapes its input, that only the base input checks can
 * fail and that `from_lm_components` drops every argument.
 */
#include "vexl_retrieval/query_transformer/no_op_query_transformer.hpp"

#include <gtest/gtest.h>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace testing;

TEST(NoOpQueryTransformer, ReturnsTheInputAsAList) {
  struct Case {
    Json query;
    Json result;
  };
  const Case cases[] = {
      {"q", Json::array({"q"})},
      {Json::array({"a", "b"}), Json::array({"a", "b"})},
      {Json::array({1, nullptr}), Json::array({1, nullptr})},  // items unchecked
      {Json::array(), Json::array()},
      // An object's values in order; a list value stays one nested item.
      {Json{{"a", "x"}, {"b", Json::array({"y", "z"})}}, Json::array({"x", Json::array({"y", "z"})})},
      {Json{{"a", 1}, {"b", 2}}, Json::array({1, 2})},
      {Json::object(), Json::array()},
  };
  NoOpQueryTransformer transformer;
  for (const auto& c : cases) EXPECT_EQ(transform(transformer, c.query), c.result) << c.query.dump();
}

TEST(NoOpQueryTransformer, SingleOutputIsTheFirstItemOrNull) {
  NoOpQueryTransformer transformer;
  EXPECT_EQ(vexl_testing::run(transformer.transform_str("q")), "q");
  // An empty list gives null as the single output.
  EXPECT_EQ(vexl_testing::run(transformer.transform_str(Json::array())), nullptr);
}

TEST(NoOpQueryTransformer, OnlyTheInputChecksCanFail) {
  NoOpQueryTransformer transformer(ErrorHandling::KEEP);
  // Even with KEEP, a blank string and a number raise `RetrievalValueError`: the policy does not
  // cover these input checks.
  EXPECT_THROW(transform(transformer, "  "), RetrievalValueError);
  EXPECT_THROW(transform(transformer, 3), RetrievalValueError);
}

// A subclass with a field of its own, to show that `from_lm_components` can build it.
struct CustomNoOp : NoOpQueryTransformer {
  int marker = 7;
};

TEST(NoOpQueryTransformer, FromLmComponentsIgnoresEveryArgument) {
  auto plain = NoOpQueryTransformer::from_lm_components(1, "model", ErrorHandling::KEEP);
  // The KEEP passed in is ignored; the default RAISE stands.
  EXPECT_EQ(plain.on_error, ErrorHandling::RAISE);
  CustomNoOp custom = NoOpQueryTransformer::from_lm_components<CustomNoOp>(ErrorHandling::EMPTY);
  // The subclass default is intact, so `Self()` built a real `CustomNoOp`.
  EXPECT_EQ(custom.marker, 7);
  EXPECT_EQ(custom.on_error, ErrorHandling::RAISE);
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
