#include "vexl_inference/strict_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vexl_model/jsonschema.hpp"
#include "vexl_model/types.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// A model with every shape the rules touch: required and optional fields,
// an optional enumeration behind a `$ref` with a default, an optional
// nested model, a list of models, a tagged union and a recursive list.
ModelSpec order_model() {
  const ModelSpec line("Line", {{.name = "sku", .type = TypeSpec::str()},
                               {.name = "quantity", .type = TypeSpec::integer(), .default_value = Json(1)}});
  const ModelSpec card("Card", {{.name = "kind", .type = TypeSpec::literal({"card"}), .default_value = Json("card")},
                                {.name = "last4", .type = TypeSpec::str()}});
  const ModelSpec cash("Cash", {{.name = "kind", .type = TypeSpec::literal({"cash"}), .default_value = Json("cash")}});
  const ModelSpec address("Address", {{.name = "city", .type = TypeSpec::str()},
                                      {.name = "zip", .type = TypeSpec::optional(TypeSpec::str()),
                                       .default_value = Json(nullptr)}});
  const ModelSpec part("Part", {{.name = "name", .type = TypeSpec::str()},
                                {.name = "parts", .type = TypeSpec::list(TypeSpec::self()),
                                 .default_factory = [] { return Json::array(); }}});
  return ModelSpec(
      "Order",
      {{.name = "id", .type = TypeSpec::str()},
       {.name = "note", .type = TypeSpec::str(), .default_value = Json(""), .description = "free text"},
       {.name = "priority", .type = TypeSpec::str_enum("Priority", {"low", "high"}), .default_value = Json("low")},
       {.name = "ship_to", .type = TypeSpec::model(address), .default_value = Json(nullptr)},
       {.name = "lines", .type = TypeSpec::list(TypeSpec::model(line))},
       {.name = "payment", .type = TypeSpec::optional(TypeSpec::tagged_union({card, cash}, "kind")),
        .default_value = Json(nullptr)},
       {.name = "assembly", .type = TypeSpec::model(part), .default_value = Json(nullptr)},
       {.name = "extra", .type = TypeSpec::any(), .default_value = Json(nullptr)}});
}

// Every object schema of `node` (a strict form): closed, every property
// required, and each property the original left optional admits null.
void expect_strict(const Json& node, const Json& root, const std::string& where) {
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) expect_strict(node[i], root, where + "/" + std::to_string(i));
    return;
  }
  if (!node.is_object()) return;
  EXPECT_FALSE(node.contains("oneOf")) << where;
  EXPECT_FALSE(node.contains("discriminator")) << where;
  if (node.contains("properties") || node.value("type", Json()) == "object") {
    EXPECT_EQ(node.value("additionalProperties", Json()), false) << where;
    Json names = Json::array();
    for (const auto& [name, prop] : node["properties"].items()) names.push_back(name);
    EXPECT_EQ(node.value("required", Json()), names) << where;
  }
  for (const auto& [key, value] : node.items()) {
    if (key == "enum" || key == "const" || key == "default" || key == "required") continue;
    expect_strict(value, root, where + "/" + key);
  }
}

TEST(StrictJsonSchema, ClosesEveryObjectAndRequiresEveryProperty) {
  const Json original = order_model().json_schema();
  const Json strict = strict_json_schema(original);
  expect_strict(strict, strict, "#");

  // Optional properties admit null and keep their annotations beside the union.
  const Json& note = strict["properties"]["note"];
  EXPECT_EQ(note["anyOf"], Json::array({{{"type", "string"}}, {{"type", "null"}}}));
  EXPECT_EQ(note["default"], "");
  EXPECT_EQ(note["description"], "free text");
  EXPECT_EQ(strict["properties"]["priority"]["anyOf"][0], Json({{"$ref", "#/$defs/Priority"}}));
  // Already nullable or unconstrained: left as they were.
  EXPECT_EQ(strict["properties"]["payment"]["anyOf"].size(), 2u);
  EXPECT_EQ(strict["$defs"]["Address"]["properties"]["zip"], original["$defs"]["Address"]["properties"]["zip"]);
  EXPECT_EQ(strict["properties"]["extra"], original["properties"]["extra"]);
  // Required properties are untouched.
  EXPECT_EQ(strict["properties"]["id"], original["properties"]["id"]);

  // Without strict mode the schema is sent as it is; the strict form of a
  // strict form is itself.
  EXPECT_EQ(strict_json_schema(strict), strict);
}

TEST(StrictJsonSchema, NullsOfAStrictReplyReadAsTheDefaults) {
  const ModelSpec model = order_model();
  const Json original = model.json_schema();
  const Json strict = strict_json_schema(original);
  Json reply = {{"id", "o-1"},
                {"note", nullptr},
                {"priority", nullptr},
                {"ship_to", {{"city", "Ghent"}, {"zip", nullptr}}},
                {"lines", {{{"sku", "a"}, {"quantity", nullptr}}}},
                {"payment", {{"kind", "card"}, {"last4", "4242"}}},
                {"assembly", {{"name", "frame"}, {"parts", {{{"name", "bolt"}, {"parts", nullptr}}}}}},
                {"extra", nullptr}};
  EXPECT_TRUE(vexl_model::jsonschema::Validator(strict).is_valid(reply)) << reply.dump();

  drop_unset_optionals(reply, original);
  const Json validated = model.validate(reply);
  EXPECT_EQ(validated["note"], "");
  EXPECT_EQ(validated["priority"], "low");
  EXPECT_EQ(validated["lines"][0]["quantity"], 1);
  EXPECT_EQ(validated["assembly"]["parts"][0]["parts"], Json::array());
  // Nulls the original admits stay.
  EXPECT_TRUE(reply["ship_to"].contains("zip"));
  EXPECT_TRUE(reply.contains("extra"));
  EXPECT_TRUE(vexl_model::jsonschema::Validator(original).is_valid(reply)) << reply.dump();
}

}  // namespace
}  // namespace vexl_inference
