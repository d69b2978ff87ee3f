/*
 * Runs the same inputs through the JSON Schema and the data model. The cases record where the two
 * agree and where they differ: the model drops extra keys and allows null lists, while the schema
 * refuses both. The tests check the model's round trip through `from_json` and `to_json`, and that
 * the parameter schema embeds the condition schemas with a fixed key order. Finally, they compare
 * the model's generated JSON Schema with a golden file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vexl_model/jsonschema.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor::validator {
namespace {

using Json = nlohmann::ordered_json;

// One input, judged by both rule sets; they differ on purpose where noted.
struct Case {
  const char* label;
  const char* input;
  // The verdict expected from `DEFAULT_RETRIEVAL_SCHEMA`.
  bool json_valid;
  // The verdict expected from `DefaultRetrievalSchema::spec().validate`.
  bool model_valid;
};

TEST(DefaultRules, BothRuleSetsJudgeTheSameInputs) {
  const Case cases[] = {
      {"query only", R"({"query": "q"})", true, true},
      {"no query", R"({})", false, false},
      {"numeric query", R"({"query": 1})", false, false},
      {"extra top-level key", R"({"query": "q", "limit": 5})", false, true},
      {"null filters", R"({"query": "q", "filters": null})", false, true},
      {"gte with an integer", R"({"query": "q", "filters": [{"field": "year", "operator": "gte", "value": 2020}]})",
       true, true},
      {"unknown operator", R"({"query": "q", "filters": [{"field": "a", "operator": "ne", "value": 1}]})", false,
       false},
      {"null value", R"({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": null}]})", false, false},
      {"object value", R"({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": {"x": 1}}]})", false,
       false},
      {"list value", R"({"query": "q", "filters": [{"field": "a", "operator": "in", "value": [1, "b"]}]})", true,
       true},
      {"extra key in a filter",
       R"({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": 1, "note": "x"}]})", false, true},
      {"desc order", R"({"query": "q", "sort": [{"field": "date", "order": "desc"}]})", true, true},
      {"upper-case order", R"({"query": "q", "sort": [{"field": "date", "order": "DESC"}]})", false, false},
      {"extra key in a sort", R"({"query": "q", "sort": [{"field": "date", "order": "asc", "x": 1}]})", false, true},
      {"missing sort order", R"({"query": "q", "sort": [{"field": "date"}]})", false, false},
  };
  const vexl_model::jsonschema::Validator schema(default_json_rules::DEFAULT_RETRIEVAL_SCHEMA);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json input = Json::parse(c.input);
    EXPECT_EQ(schema.is_valid(input), c.json_valid);
    // Stays true unless validation throws `ValidationError`; any other exception escapes and fails
    // the test.
    bool model_valid = true;
    try {
      default_pydantic_rules::DefaultRetrievalSchema::spec().validate(input);
    } catch (const vexl_model::ValidationError&) {
      model_valid = false;
    }
    EXPECT_EQ(model_valid, c.model_valid);
  }
}

TEST(DefaultRules, TheModelFillsEmptyListsAndDropsUnknownKeys) {
  using namespace default_pydantic_rules;
  // "limit" is dropped and the missing lists become empty ones, so the result equals a struct with
  // only the query set, since the struct's defaults are empty vectors.
  const auto bare = DefaultRetrievalSchema::from_json({{"query", "q"}, {"limit", 5}});
  EXPECT_EQ(bare, (DefaultRetrievalSchema{.query = "q"}));
  EXPECT_EQ(bare.to_json(), Json::parse(R"({"query": "q", "filters": [], "sort": []})"));
  const auto full = DefaultRetrievalSchema::from_json(Json::parse(
      R"({"query": "q", "filters": [{"field": "a", "operator": "like", "value": "x%"}], "sort": null})"));
  ASSERT_TRUE(full.filters);
  EXPECT_EQ(full.filters->at(0), (FilterCondition{.field = "a", .op = FilterOperator::LIKE, .value = "x%"}));
  // An explicit null "sort" stays absent rather than becoming an empty list.
  EXPECT_EQ(full.sort, std::nullopt);
  EXPECT_EQ(filter_operator_from_string("eq"), FilterOperator::EQUALS);
  EXPECT_EQ(sort_order_from_string("desc"), SortOrder::DESCENDING);
  EXPECT_EQ(sort_order_from_string("DESC"), std::nullopt);
}

TEST(DefaultRules, TheJsonSchemasShareTheirConditionSchemas) {
  using namespace default_json_rules;
  // The embedded item schemas must equal the standalone ones.
  EXPECT_EQ(DEFAULT_RETRIEVAL_SCHEMA["properties"]["filters"]["items"], FILTER_SCHEMA);
  EXPECT_EQ(DEFAULT_RETRIEVAL_SCHEMA["properties"]["sort"]["items"], SORT_SCHEMA);
  std::vector<std::string> keys;
  for (const auto& [key, value] : DEFAULT_RETRIEVAL_SCHEMA.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
  // Each condition schema must also be accepted on its own as a validator's schema.
  EXPECT_NO_THROW(vexl_model::jsonschema::Validator{FILTER_SCHEMA});
  EXPECT_NO_THROW(vexl_model::jsonschema::Validator{SORT_SCHEMA});
}

TEST(DefaultRules, TheModelsSchemaMatchesTheGoldenFile) {
  // Without VEXL_SOURCE_DIR the path is resolved from the current working directory.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") /
                    "support/vexl_model/testdata/default_retrieval_schema.schema.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Both sides are converted to plain `nlohmann::json`, whose objects are ordered by key, so the
  // comparison ignores key order and checks content only.
  EXPECT_EQ(nlohmann::json(default_pydantic_rules::DefaultRetrievalSchema::spec().json_schema()),
            nlohmann::json::parse(in));
}

}  // namespace
}  // namespace vexl_retrieval::retrieval_parameter_extractor::validator
