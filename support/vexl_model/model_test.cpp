/*
 * Tests ModelSpec validation end to end: default filling, unknown and forbidden keys, default
 * factories, numeric and length bounds, tagged-union dispatch, self-referencing models, before and
 * after checks, derived models, the text of the aggregate error, and refusals when a model or
 * union is defined. The shared models come from the helpers in test_models_test.hpp.
 */
#include "vexl_model/types.hpp"

#include "test_models_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vexl_model {
namespace {

using testing::extraction_result;
using testing::hybrid_params;
using testing::node_model;
using testing::vector_params;
using ::testing::HasSubstr;

// Validates and returns the single error, failing the test otherwise.
ErrorDetail single_error(const ModelSpec& model, const Json& input) {
  // Only a ValidationError is caught, so any other exception escapes the helper. If several errors
  // occur, the first is returned after the count mismatch is recorded.
  try {
    model.validate(input);
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.error_count(), 1u) << e.what();
    if (e.error_count() >= 1) return e.errors()[0];
  }
  ADD_FAILURE() << input.dump() << " was accepted by " << model.name();
  // No error occurred; a default ErrorDetail is returned so the caller's checks can still run.
  return {};
}

TEST(ModelValidation, FillsDefaultsAndDropsUnknownKeys) {
  const Json out = vector_params().validate({{"top_k", "5"}, {"k1", 1.2}});
  // The string "5" is coerced to 5, the unknown "k1" is dropped, the missing threshold is filled
  // with null, and output keys follow field order.
  EXPECT_EQ(out.dump(), R"({"retriever_type":"vector","top_k":5,"threshold":null})");
  EXPECT_EQ(vector_params().validate(Json::object())["retriever_type"], "vector");
}

TEST(ModelValidation, ForbiddenExtraKeysAreReportedOneByOne) {
  const ModelSpec strict("Strict", {{.name = "a", .type = TypeSpec::integer()}}, {.forbid_extra = true});
  try {
    strict.validate({{"a", 1}, {"b", 2}, {"c", 3}});
    FAIL();
  } catch (const ValidationError& e) {
    // The valid "a" gives no error; the two forbidden keys give one error each, in input order.
    ASSERT_EQ(e.error_count(), 2u);
    EXPECT_EQ(e.errors()[0].type, "extra_forbidden");
    EXPECT_EQ(e.errors()[0].msg, "Extra inputs are not permitted");
    EXPECT_EQ(format_location(e.errors()[1].loc), "c");
    EXPECT_EQ(e.errors()[1].input, 3);
  }
  EXPECT_EQ(strict.json_schema()["additionalProperties"], false);
}

TEST(ModelValidation, DefaultFactoryRunsForEveryValidation) {
  int calls = 0;
  const ModelSpec model("M", {{.name = "items", .type = TypeSpec::list(), .default_factory = [&] {
                                 ++calls;
                                 return Json::array();
                               }}});
  model.validate(Json::object());
  model.validate(Json::object());
  model.validate({{"items", Json::array()}});
  // The factory runs only when the key is absent: twice across these three calls.
  EXPECT_EQ(calls, 2);
}

TEST(ModelValidation, BoundsAndTagsAreChecked) {
  struct Case {
    Json input;
    std::string type;  // empty: accepted
    std::string msg;
  };
  // top_k must be greater than 0, threshold lies within 0 to 1 inclusive, and retriever_type must
  // equal "vector".
  const Case cases[] = {
      {{{"top_k", 1}}, "", ""},
      {{{"top_k", 0}}, "greater_than", "Input should be greater than 0"},
      {{{"top_k", -1}}, "greater_than", "Input should be greater than 0"},
      {{{"threshold", 0}}, "", ""},
      {{{"threshold", 1}}, "", ""},
      {{{"threshold", -0.01}}, "greater_than_equal", "Input should be greater than or equal to 0"},
      {{{"threshold", 1.01}}, "less_than_equal", "Input should be less than or equal to 1"},
      {{{"retriever_type", "hybrid"}}, "literal_error", "Input should be 'vector'"},
  };
  for (const auto& c : cases) {
    if (c.type.empty()) {
      EXPECT_NO_THROW(vector_params().validate(c.input)) << c.input.dump();
      continue;
    }
    const auto e = single_error(vector_params(), c.input);
    EXPECT_EQ(e.type, c.type) << c.input.dump();
    EXPECT_EQ(e.msg, c.msg) << c.input.dump();
    // Each input has one key, and the error location is exactly that key.
    EXPECT_EQ(format_location(e.loc), c.input.begin().key());
  }
}

TEST(ModelValidation, MissingFieldReportsTheWholeInput) {
  const Json input = {{"other", 1}};
  const auto e = single_error(extraction_result(), input);
  EXPECT_EQ(e.type, "missing");
  EXPECT_EQ(e.msg, "Field required");
  EXPECT_EQ(format_location(e.loc), "query");
  // A missing field reports the whole input object, not the absent value.
  EXPECT_EQ(e.input, input);
  // Input that is not an object fails as a whole with "model_type".
  EXPECT_EQ(single_error(extraction_result(), "text").type, "model_type");
}

TEST(ModelValidation, TaggedUnionSelectsTheModelByItsTag) {
  const Json out = extraction_result().validate(
      {{"query", "q"}, {"retriever_params", {{"retriever_type", "hybrid"}, {"top_k", 3}}}});
  // The tag selects the hybrid model, which fills its own defaults.
  EXPECT_EQ(out["retriever_params"].dump(), R"({"retriever_type":"hybrid","top_k":3,"threshold":null})");
  EXPECT_TRUE(extraction_result().validate({{"query", "q"}, {"retriever_params", nullptr}})["retriever_params"].is_null());

  auto e = single_error(extraction_result(), {{"query", "q"}, {"retriever_params", {{"top_k", 3}}}});
  EXPECT_EQ(e.type, "union_tag_not_found");
  EXPECT_EQ(e.msg, "Unable to extract tag using discriminator 'retriever_type'");

  // The tag is present but unknown, so the message lists every expected tag in declared order.
  e = single_error(extraction_result(), {{"query", "q"}, {"retriever_params", {{"retriever_type", "sql"}}}});
  EXPECT_EQ(e.type, "union_tag_invalid");
  EXPECT_EQ(e.msg,
            "Input tag 'sql' found using 'retriever_type' does not match any of the expected tags: "
            "'vector', 'hybrid'");

  e = single_error(extraction_result(),
                   {{"query", "q"}, {"retriever_params", {{"retriever_type", "hybrid"}, {"top_k", 0}}}});
  // The location puts the chosen tag between the field and the inner field.
  EXPECT_EQ(format_location(e.loc), "retriever_params.hybrid.top_k");
}

TEST(ModelValidation, SelfReferenceValidatesAtEveryDepth) {
  const Json tree = {{"name", "a"},
                     {"children", {{{"name", "b"}, {"children", {{{"name", "c"}, {"extra", 1}}}}}}}};
  const Json out = node_model().validate(tree);
  // The unknown key at depth two is dropped and "children" gets its empty default.
  EXPECT_EQ(out["children"][0]["children"][0].dump(), R"({"name":"c","children":[]})");

  const Json bad = {{"name", "a"}, {"children", {{{"name", "b"}, {"children", {{{"name", 5}}}}}}}};
  const auto e = single_error(node_model(), bad);
  // List indices appear as numbers in the dotted location.
  EXPECT_EQ(format_location(e.loc), "children.0.children.0.name");
}

// A value error raised by a check becomes an item that carries it; other
// errors pass through unchanged.
TEST(ModelValidation, ChecksRaisingValueErrorsBecomeItems) {
  const ModelSpec level(
      "LevelConfig",
      {{.name = "constrain_by",
        .type = TypeSpec::optional(TypeSpec::str_enum("ConstraintMode", {"all", "previous"})),
        .default_value = nullptr,
        .before = [](const Json& v) -> Json {
          // The `before` hook receives the input before the type check, so 1 reaches it and is
          // rejected here.
          if (v.is_null() || v == "all" || v == "previous") return v;
          throw vexl_core::ValueError("Invalid constrain_by value: " + py_str(v) + ".");
        }}});
  EXPECT_EQ(level.validate({{"constrain_by", "all"}})["constrain_by"], "all");
  try {
    level.validate({{"constrain_by", 1}});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.error_count(), 1u);
    const auto& item = e.errors()[0];
    EXPECT_EQ(item.type, "value_error");
    // The item's message is prefixed with "Value error, ", ctx["error"] holds the raw text, and
    // `error` keeps the thrown exception.
    EXPECT_EQ(item.msg, "Value error, Invalid constrain_by value: 1.");
    EXPECT_EQ(item.ctx["error"], "Invalid constrain_by value: 1.");
    ASSERT_TRUE(item.error);
    EXPECT_THROW(std::rethrow_exception(item.error), vexl_core::ValueError);
  }

  const ModelSpec strict("Strict", {{.name = "x", .before = [](const Json&) -> Json {
                                       throw vexl_core::TypeError("not a value error");
                                     }}});
  // An exception that is not a ValueError propagates as itself rather than becoming an item.
  EXPECT_THROW(strict.validate({{"x", 1}}), vexl_core::TypeError);
}

TEST(ModelValidation, ModelCheckRunsOnlyAfterEveryFieldPassed) {
  int runs = 0;
  const ModelSpec config("Config", {{.name = "names", .type = TypeSpec::list(TypeSpec::str())}},
                         {.after = [&](const Json& v) -> Json {
                           ++runs;
                           if (v["names"].size() > 1 && v["names"][0] == v["names"][1])
                             throw vexl_core::ValueError("Level names must be unique.");
                           return v;
                         }});
  EXPECT_EQ(single_error(config, {{"names", Json::array({1})}}).type, "string_type");
  // A field error stops validation before the model-level `after` check runs.
  EXPECT_EQ(runs, 0);
  const auto e = single_error(config, {{"names", {"a", "a"}}});
  EXPECT_EQ(e.type, "value_error");
  // An error raised by the model-level check has an empty location.
  EXPECT_TRUE(e.loc.empty());
  EXPECT_EQ(runs, 1);
}

TEST(ModelValidation, LengthBoundsCountItemsAndCharacters) {
  const ModelSpec model("M", {{.name = "levels", .type = TypeSpec::list(), .min_length = 1},
                              {.name = "name", .type = TypeSpec::str(), .default_value = "ab", .max_length = 2}});
  auto e = single_error(model, {{"levels", Json::array()}});
  EXPECT_EQ(e.type, "too_short");
  // The list bound counts items.
  EXPECT_EQ(e.msg, "List should have at least 1 item after validation, not 0");
  e = single_error(model, {{"levels", {1}}, {"name", "\xc3\xa9\xc3\xa9\xc3\xa9"}});
  EXPECT_EQ(e.type, "string_too_long");
  EXPECT_EQ(e.msg, "String should have at most 2 characters");
  // The string bound counts characters, not bytes: each two-byte sequence counts once, so three
  // exceed the maximum of 2 while two do not.
  EXPECT_NO_THROW(model.validate({{"levels", {1}}, {"name", "\xc3\xa9\xc3\xa9"}}));
}

TEST(ModelDerivation, ReplacesFieldsInPlaceAndRemembersItsBase) {
  const ModelSpec base("FilterClause", {{.name = "key", .type = TypeSpec::str()},
                                        {.name = "operator", .type = TypeSpec::str()},
                                        {.name = "value", .type = TypeSpec::any()}});
  const ModelSpec clause = base.derive("_Clause_0", {{.name = "key", .type = TypeSpec::literal({"metadata.dept"})},
                                                     {.name = "extra", .type = TypeSpec::integer(), .default_value = 0}});
  // The replaced "key" stays in place and the new "extra" is appended: three base fields plus one
  // gives four.
  ASSERT_EQ(clause.fields().size(), 4u);
  EXPECT_EQ(clause.fields()[0].name, "key");
  EXPECT_EQ(clause.fields()[3].name, "extra");
  EXPECT_EQ(clause.field("key")->type->repr(), "typing.Literal['metadata.dept']");
  EXPECT_TRUE(clause.derives_from(base));
  // derives_from is reflexive but does not hold in the reverse direction.
  EXPECT_TRUE(clause.derives_from(clause));
  EXPECT_FALSE(base.derives_from(clause));
  EXPECT_EQ(clause.base()->name(), "FilterClause");
  EXPECT_EQ(single_error(clause, {{"key", "other"}, {"operator", "eq"}, {"value", 1}}).type, "literal_error");
  // The base is unchanged.
  EXPECT_NO_THROW(base.validate({{"key", "other"}, {"operator", "eq"}, {"value", 1}}));
}

TEST(ValidationErrorTest, IsAValueErrorWithTheHostsReport) {
  try {
    vector_params().validate({{"top_k", "many"}, {"threshold", 2}});
    FAIL();
  } catch (const vexl_core::ValueError& e) {
    // Each error contributes its location line, then an indented message with type, input value
    // and input type.
    EXPECT_EQ(std::string(e.what()),
              "2 validation errors for VectorRetrieverParams\n"
              "top_k\n"
              "  Input should be a valid integer, unable to parse string as an integer "
              "[type=int_parsing, input_value='many', input_type=str]\n"
              "threshold\n"
              "  Input should be less than or equal to 1 [type=less_than_equal, input_value=2, input_type=int]");
    EXPECT_NE(dynamic_cast<const ValidationError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const vexl_core::TypeError*>(&e), nullptr);
  }
  const ValidationError long_input("T", {{{}, "string_type", "Input should be a valid string",
                                          Json::array({std::string(60, 'x')})}});
  // A long input value is shortened in the middle with "...".
  EXPECT_THAT(long_input.what(), HasSubstr("input_value=['xxxxxxxxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxxxx']"));
}

TEST(ModelSpecDefinition, RefusesRepeatedFieldNames) {
  EXPECT_THROW(ModelSpec("M", {{.name = "a"}, {.name = "a"}}), std::invalid_argument);
  // Defining a tagged union fails when the named discriminator is not a usable tag field of every
  // member.
  EXPECT_THROW(TypeSpec::tagged_union({vector_params()}, "kind"), std::invalid_argument);
  EXPECT_THROW(TypeSpec::tagged_union({vector_params()}, "top_k"), std::invalid_argument);
}

}  // namespace
}  // namespace vexl_model
