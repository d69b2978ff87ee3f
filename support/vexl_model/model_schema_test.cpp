/*
 * Checks the JSON Schema rendering of types and models. The first test compares five cases against
 * golden files as parsed JSON. The rest check key order, extra schema data on untyped fields,
 * numbered names for clashing models, definitions gathered in a caller-supplied defs object, and
 * each scalar and container kind. The last test shows that an opaque type validates but refuses to
 * produce a schema.
 */
#include "vexl_model/types.hpp"

#include "test_models_test.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vexl_model {
namespace {

std::filesystem::path testdata(const std::string& name) {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  // The root comes from VEXL_SOURCE_DIR, falling back to the current directory.
  return std::filesystem::path(root ? root : ".") / "support/vexl_model/testdata" / name;
}

nlohmann::json load(const std::string& name) {
  std::ifstream in(testdata(name));
  // A missing file is recorded as a failure, but parsing is still attempted afterwards.
  EXPECT_TRUE(in) << testdata(name);
  return nlohmann::json::parse(in);
}

// Golden files hold the host layer's output for the same models; compared as
// parsed JSON, so key order does not matter here.
TEST(JsonSchemaGolden, MatchesTheHostsRendering) {
  struct Case {
    std::string file;
    Json schema;
  };
  // All schemas are built in the initializer, so a throw from any one of them fails the whole test
  // before comparisons run.
  const Case cases[] = {
      {"document.schema.json", testing::document_model().json_schema()},
      {"tagged_union.schema.json", testing::extraction_result().json_schema()},
      {"node.schema.json", testing::node_model().json_schema()},
      {"default_retrieval_schema.schema.json", testing::default_retrieval_schema().json_schema()},
      {"list_of_meta.schema.json", TypeSpec::list(testing::meta_model().type()).json_schema()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json(c.schema), load(c.file)) << c.file << "\n" << c.schema.dump(2);
  }
}

TEST(JsonSchemaLayout, PropertiesKeepFieldOrderAndOtherKeysAreSorted) {
  const Json schema = testing::document_model().json_schema();
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema.items()) keys.push_back(k);
  // Top-level keys come out sorted, with "$defs" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"$defs", "description", "properties", "required", "title", "type"}));
  keys.clear();
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  // Properties keep the model's declaration order rather than alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "meta", "tags", "score", "kind", "parent"}));
}

TEST(JsonSchemaLayout, ExtraDataAndUntypedFields) {
  const ModelSpec model("M", {{.name = "a_b", .type = std::nullopt},
                              {.name = "n", .type = TypeSpec::integer(), .default_value = 1,
                               .json_schema_extra = {{"allowed_values", {1, 2}}, {"title", "Custom"}}}});
  const Json schema = model.json_schema();
  // An untyped field renders as an empty schema plus the generated title.
  EXPECT_EQ(schema["properties"]["a_b"].dump(), R"({"title":"A B"})");
  // json_schema_extra adds "allowed_values" and its "title" replaces the generated "N".
  EXPECT_EQ(schema["properties"]["n"].dump(),
            R"({"allowed_values":[1,2],"default":1,"title":"Custom","type":"integer"})");
}

TEST(JsonSchemaLayout, DifferentModelsWithOneNameGetTwoDefinitions) {
  const ModelSpec first("Meta", {{.name = "a", .type = TypeSpec::str()}});
  const ModelSpec second("Meta", {{.name = "b", .type = TypeSpec::str()}});
  const ModelSpec both("Both", {{.name = "x", .type = first.type()}, {.name = "y", .type = second.type()}});
  const Json schema = both.json_schema();
  EXPECT_EQ(schema["properties"]["x"]["$ref"], "#/$defs/Meta");
  // Clashing names get a numbered suffix, starting at 2.
  EXPECT_EQ(schema["properties"]["y"]["$ref"], "#/$defs/Meta__2");
  EXPECT_TRUE(schema["$defs"]["Meta__2"]["properties"].contains("b"));
}

TEST(JsonSchemaLayout, DefinitionsGatherInTheCallersDefs) {
  Json defs = Json::object();
  const Json a = TypeSpec::optional(testing::meta_model().type()).json_schema(defs);
  const Json b = TypeSpec::list(testing::node_model().type()).json_schema(defs);
  // Given a defs object, the result holds only the ref, and the definitions land in the caller's
  // defs.
  EXPECT_EQ(a.dump(), R"({"anyOf":[{"$ref":"#/$defs/Meta"},{"type":"null"}]})");
  EXPECT_EQ(b.dump(), R"({"items":{"$ref":"#/$defs/Node"},"type":"array"})");
  EXPECT_TRUE(defs.contains("Meta"));
  EXPECT_TRUE(defs.contains("Node"));
  TypeSpec::list(testing::meta_model().type()).json_schema(defs);
  // Meta was already defined, so the third call adds nothing.
  EXPECT_EQ(defs.size(), 2u);
}

TEST(JsonSchemaLayout, ScalarsAndRefusedKinds) {
  struct Case {
    TypeSpec type;
    std::string schema;
  };
  const Case cases[] = {
      {TypeSpec::any(), "{}"},
      {TypeSpec::date(), R"({"format":"date","type":"string"})"},
      {TypeSpec::datetime(), R"({"format":"date-time","type":"string"})"},
      {TypeSpec::literal({1, "a"}), R"({"enum":[1,"a"]})"},
      {TypeSpec::literal({true}), R"({"const":true,"type":"boolean"})"},
      {TypeSpec::list(), R"({"items":{},"type":"array"})"},
      {TypeSpec::dict(), R"({"type":"object"})"},
      {TypeSpec::dict(TypeSpec::str(), TypeSpec::any()), R"({"additionalProperties":true,"type":"object"})"},
      {TypeSpec::set(TypeSpec::integer()), R"({"items":{"type":"integer"},"type":"array","uniqueItems":true})"},
      {TypeSpec::tuple({TypeSpec::integer()}),
       R"({"maxItems":1,"minItems":1,"prefixItems":[{"type":"integer"}],"type":"array"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.json_schema().dump(), c.schema) << c.type.repr();

  // A class the layer knows nothing of has no schema, alone or in a model.
  const ModelSpec probe("_Probe", {{.name = "value", .type = TypeSpec::opaque("Widget")}});
  // Validation accepts the opaque field; only schema generation refuses it.
  EXPECT_NO_THROW(probe.validate({{"value", 1}}));
  try {
    probe.json_schema();
    FAIL();
  } catch (const vexl_core::TypeError& e) {
    // The message embeds the type's repr.
    EXPECT_STREQ(e.what(), "Cannot generate a JsonSchema for core_schema.IsInstanceSchema (<class 'Widget'>)");
  }
}

}  // namespace
}  // namespace vexl_model
