/*
 * Checks the filter-extractor models against their specs: the bounds and tags of each
 * retriever-parameter model, the tagged union that dispatches on `retriever_type`, and how
 * `FilterExtractionResult` validates a value, converts it and writes it back. The JSON Schema a
 * language model reads is compared with a golden file, located from `VEXL_SOURCE_DIR` or else the
 * working directory. Field descriptors are checked for their defaults, their bare type names and
 * the nested error raised for a type with no JSON Schema. A table of document models runs through
 * `MetadataCatalog::from_pydantic`, covering how each field type maps to a descriptor and each
 * refusal's exact message.
 */
#include "vexl_retrieval/filter_extractor/schema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vexl_model/jsonschema.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::filter_extractor {
namespace {

using vexl_datastore::FilterOperator;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// One JSON text and whether the spec must accept it.
struct ParamsCase {
  const char* input;
  bool valid;
};

// Only validates through the spec and never converts, so these cases test bounds and tags alone;
// the trace names the spec and the input so a failing case identifies itself.
void expect_params(const ModelSpec& spec, const std::vector<ParamsCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(spec.name() + " " + c.input);
    const Json input = Json::parse(c.input);
    if (c.valid) {
      EXPECT_NO_THROW(spec.validate(input));
    } else {
      EXPECT_THROW(spec.validate(input), vexl_model::ValidationError);
    }
  }
}

// top_k must be at least 1 (0 and -1 are refused) and threshold lies in [0, 1] with both ends
// allowed (0 and 1 pass, -0.01 and 1.01 fail); a `retriever_type` naming another model is refused.
TEST(RetrieverParams, EachModelKeepsItsBoundsAndTag) {
  expect_params(VectorRetrieverParams::spec(), {
                                                   {R"({})", true},
                                                   {R"({"top_k": 1, "threshold": 0})", true},
                                                   {R"({"threshold": 1})", true},
                                                   {R"({"top_k": 0})", false},
                                                   {R"({"top_k": -1})", false},
                                                   {R"({"threshold": -0.01})", false},
                                                   {R"({"threshold": 1.01})", false},
                                                   {R"({"retriever_type": "hybrid"})", false},
                                               });
  // k1 = -5.0 and b = 3.0 pass, so the spec bounds neither field; only top_k is bounded here.
  expect_params(FulltextRetrieverParams::spec(), {
                                                     {R"({"k1": -5.0, "b": 3.0, "strategy": "bm25"})", true},
                                                     {R"({"top_k": 0})", false},
                                                     {R"({"retriever_type": "vector"})", false},
                                                 });
  expect_params(HybridRetrieverParams::spec(), {
                                                   {R"({"top_k": 1, "threshold": 1})", true},
                                                   {R"({"top_k": 0})", false},
                                                   {R"({"threshold": 2})", false},
                                                   {R"({"retriever_type": "fulltext"})", false},
                                               });
  // site takes either one string or a list of strings, and snippet_count, like top_k, must be at
  // least 1.
  expect_params(QuestraRetrieverParams::spec(), {
                                                    {R"({"site": "example.com"})", true},
                                                    {R"({"site": ["a.org", "b.org"], "snippet_count": 1})", true},
                                                    {R"({"snippet_count": 0})", false},
                                                    {R"({"top_k": 0})", false},
                                                    {R"({"retriever_type": "web"})", false},
                                                });
}

// A key the model does not declare ("k1" on the vector model) is dropped rather than refused.
TEST(RetrieverParams, ConvertDroppingUndeclaredKeys) {
  EXPECT_EQ(VectorRetrieverParams::from_json({{"top_k", 5}, {"k1", 1.2}}), VectorRetrieverParams{.top_k = 5});
  // to_json writes the tag first and each unset field as null.
  EXPECT_EQ(VectorRetrieverParams::from_json(Json::object()).to_json(),
            Json::parse(R"({"retriever_type": "vector", "top_k": null, "threshold": null})"));
  // site keeps the shape it came in: a one-element list stays a list, and a plain string is
  // written back as a string.
  EXPECT_EQ(QuestraRetrieverParams::from_json({{"site", {"a.org"}}}).site,
            (std::variant<std::string, std::vector<std::string>>(std::vector<std::string>{"a.org"})));
  EXPECT_EQ(QuestraRetrieverParams::from_json({{"site", "a.org"}}).to_json()["site"], "a.org");
  // Lax validation turns the string "1.5" into the number 1.5.
  EXPECT_EQ(FulltextRetrieverParams::from_json({{"k1", "1.5"}}).k1, 1.5);
}

TEST(RetrieverParams, TheTagChoosesTheModel) {
  EXPECT_EQ(retriever_params_from_json({{"retriever_type", "hybrid"}, {"top_k", 3}}),
            RetrieverParams(HybridRetrieverParams{.top_k = 3}));
  EXPECT_EQ(retriever_params_from_json({{"retriever_type", "questra"}}), RetrieverParams(QuestraRetrieverParams{}));
  // A missing tag, an unknown tag and a null tag are all refused by the union.
  for (const char* refused : {R"({"top_k": 3})", R"({"retriever_type": "web"})", R"({"retriever_type": null})"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(retriever_params_from_json(Json::parse(refused)), vexl_model::ValidationError);
  }
  // For each kind, the defaults built in code must equal what the spec fills in for an empty
  // object, so the two cannot drift apart.
  for (auto kind : {RetrieverKind::vector, RetrieverKind::fulltext, RetrieverKind::hybrid, RetrieverKind::questra}) {
    const RetrieverParams params = default_retriever_params(kind);
    EXPECT_EQ(retriever_params_to_json(params),
              retriever_params_spec(kind).validate(Json::object()));
  }
}

// The outer filter has no "condition" and becomes an AND; the nested one says "or"; the "color"
// clause has no operator and comes out as the default EQ; the unknown top-level key is ignored.
TEST(FilterExtractionResult, ValidatesThenConverts) {
  const auto result = FilterExtractionResult::from_json(Json::parse(R"({
      "query": "red shoes",
      "query_filter": {"filters": [{"key": "color", "value": "red"},
                                   {"filters": [{"key": "size", "operator": "in", "value": [40, 41]}],
                                    "condition": "or"}]},
      "query_options": {"limit": 5},
      "retriever_params": {"retriever_type": "hybrid", "top_k": 3},
      "unknown": 1})"));
  using namespace vexl_datastore;
  const QueryFilter expected =
      and_(FilterClause{.key = "color", .value = "red"}, or_(std::vector<Filter>{in_("size", {40, 41})}));
  EXPECT_EQ(result.query_filter, expected);
  EXPECT_EQ(result.query_options, (QueryOptions{.limit = 5}));
  EXPECT_EQ(result.retriever_params, RetrieverParams(HybridRetrieverParams{.top_k = 3}));
  // Writing the result out and reading it back gives an equal value.
  EXPECT_EQ(FilterExtractionResult::from_json(result.to_json()), result);

  // Only "query" is required, and an empty string is accepted; the result equals a
  // default-constructed one.
  const auto bare = FilterExtractionResult::from_json({{"query", ""}});
  EXPECT_EQ(bare, FilterExtractionResult{});
  // Every field is written even when unset, and the nested query options include order_desc as
  // false.
  EXPECT_EQ(bare.to_json(),
            Json::parse(R"({"query": "", "query_filter": null,
                            "query_options": {"limit": null, "order_by": null, "order_desc": false},
                            "retriever_params": null})"));

  // Refused in turn: no query, retriever parameters without a tag, an unknown tag, the unknown
  // operator "like", and a negative limit.
  for (const char* refused : {R"({})", R"({"query": "q", "retriever_params": {"top_k": 3}})",
                              R"({"query": "q", "retriever_params": {"retriever_type": "x"}})",
                              R"({"query": "q", "query_filter": {"filters": [{"key": "a", "operator": "like",
                                  "value": 1}]}})",
                              R"({"query": "q", "query_options": {"limit": -1}})"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(FilterExtractionResult::from_json(Json::parse(refused)), vexl_model::ValidationError);
  }
}

// Test data sits under the source root given by VEXL_SOURCE_DIR, or under the working directory
// when that variable is unset.
std::filesystem::path testdata(const std::string& name) {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "vexl_retrieval/filter_extractor/testdata" / name;
}

// A missing file is reported with its path, but parsing still runs and throws on the empty stream,
// which fails the test.
Json load(const std::string& name) {
  std::ifstream in(testdata(name));
  EXPECT_TRUE(in) << testdata(name);
  return Json::parse(in);
}

// What a language model reads: titles, the "Attributes:" descriptions, tags,
// bounds and the discriminated union.
TEST(FilterExtractionResult, JsonSchemaMatchesTheGoldenFile) {
  // Both sides are converted to the unordered json type so that key order does not count; on a
  // mismatch the produced schema is printed.
  const Json schema = FilterExtractionResult::spec().json_schema();
  EXPECT_EQ(nlohmann::json(schema), nlohmann::json(load("filter_extraction_result.schema.json"))) << schema.dump(2);
  // The schema must also work as a validator: a result with only a query passes, and an unknown
  // retriever tag fails.
  const vexl_model::jsonschema::Validator validator(schema);
  EXPECT_TRUE(validator.is_valid(FilterExtractionResult{.query = "q"}.to_json()));
  EXPECT_FALSE(validator.is_valid(Json::parse(R"({"query": "q", "retriever_params": {"retriever_type": "x"}})")));
}

// ---- metadata catalog ------------------------------------------------------------

TEST(FieldDescriptor, DefaultsToEveryOperatorOfItsOwn) {
  // Two descriptors are built apart so the test can check that changing one's operator list leaves
  // the other's default list untouched.
  FieldDescriptor a("meta.a", TypeSpec::str());
  const FieldDescriptor b("meta.b", TypeSpec::str());
  EXPECT_EQ(a.description, std::nullopt);
  EXPECT_EQ(a.allowed_values, std::nullopt);
  EXPECT_EQ(a.example_values, std::nullopt);
  // The default is every operator, in the order of ALL_FILTER_OPERATORS.
  EXPECT_TRUE(std::equal(a.allowed_operators.begin(), a.allowed_operators.end(),
                         vexl_datastore::ALL_FILTER_OPERATORS.begin(), vexl_datastore::ALL_FILTER_OPERATORS.end()));
  a.allowed_operators.push_back(FilterOperator::EQ);
  EXPECT_EQ(b.allowed_operators.size(), vexl_datastore::ALL_FILTER_OPERATORS.size());
}

TEST(FieldDescriptor, WritesTheTypesBareName) {
  // A one-field model whose type must be written as "Meta", its model name.
  const ModelSpec meta("Meta", {{.name = "x", .type = TypeSpec::str()}});
  const std::vector<std::pair<TypeSpec, std::string>> cases = {
      {TypeSpec::str(), "str"},          {TypeSpec::literal({"a", "b"}), "Literal"},
      {meta.type(), "Meta"},             {TypeSpec::list(TypeSpec::str()), "list"},
      {TypeSpec::datetime(), "datetime"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(FieldDescriptor("f", type).to_json()["python_type"], name);
  }
  // Given options are written as they are, operators as their lowercase names; unset options are
  // written as null.
  const Json dumped = FieldDescriptor("f", TypeSpec::integer(),
                                      {.allowed_values = std::vector<Json>{1, 2},
                                       .allowed_operators = std::vector{FilterOperator::EQ, FilterOperator::IN}})
                          .to_json();
  EXPECT_EQ(dumped, Json::parse(R"({"name": "f", "python_type": "int", "description": null, "allowed_values": [1, 2],
                                    "allowed_operators": ["eq", "in"], "example_values": null})"));
}

// Both a bare opaque type and a list of one are refused, so the check reaches inside containers.
TEST(FieldDescriptor, RefusesATypeWithoutJsonSchema) {
  for (const TypeSpec& type : {TypeSpec::opaque("Opaque"), TypeSpec::list(TypeSpec::opaque("Opaque"))}) {
    try {
      FieldDescriptor("f", type);
      ADD_FAILURE() << "accepted " << type.repr();
    } catch (const vexl_model::ValidationError& e) {
      // The constructor raises one validation error: type "value_error", located at python_type,
      // with "Value error, " before the message.
      ASSERT_EQ(e.error_count(), 1u);
      const auto& item = e.errors().front();
      const std::string message =
          "python_type " + type.repr() + " cannot be expressed as JSON Schema. Use a supported type and retry.";
      EXPECT_EQ(item.type, "value_error");
      EXPECT_EQ(item.loc, vexl_model::Location{std::string("python_type")});
      EXPECT_EQ(item.msg, "Value error, " + message);
      // The error item carries the RetrievalValueError, whose cause is the schema generator's own
      // failure.
      try {
        std::rethrow_exception(item.error);
      } catch (const RetrievalValueError& inner) {
        EXPECT_EQ(inner.message(), message);
        EXPECT_THROW(std::rethrow_exception(inner.cause()), vexl_model::SchemaGenerationError);
      }
    }
  }
}

struct CatalogCase {
  std::string label;
  ModelSpec model;
  std::string prefix;
  // expected is null when the case must be refused; message is then compared with the error's
  // text.
  Json expected;          // the catalog's JSON, or null when refused
  std::string message;    // the RetrievalValueError's message when refused
};

// The "bare" field has no type at all and serves the prefix case that ends on an unannotated
// field.
ModelSpec doc_with(TypeSpec meta_type) {
  return ModelSpec("Doc", {{.name = "id", .type = TypeSpec::str()},
                           {.name = "meta", .type = std::move(meta_type)},
                           {.name = "bare", .type = std::nullopt}});
}

// Wraps one field "f", with optional description and extra schema data, in a Meta model placed at
// Doc.meta, so the catalog's only field is "meta.f".
ModelSpec one_field(TypeSpec type, Json extra = nullptr, std::optional<std::string> description = {}) {
  const ModelSpec meta("Meta", {{.name = "f", .type = std::move(type), .description = std::move(description),
                                 .json_schema_extra = std::move(extra)}});
  return doc_with(meta.type());
}

// Expected JSON for the descriptor "meta.f"; null operators stands for every operator in
// ALL_FILTER_OPERATORS order, matching the descriptor's default.
Json descriptor(std::string type_name, Json values = nullptr, Json description = nullptr, Json examples = nullptr,
                Json operators = nullptr) {
  if (operators.is_null()) {
    operators = Json::array();
    for (auto op : vexl_datastore::ALL_FILTER_OPERATORS) operators.push_back(op);
  }
  return {{"name", "meta.f"},         {"python_type", std::move(type_name)}, {"description", std::move(description)},
          {"allowed_values", values}, {"allowed_operators", operators},        {"example_values", examples}};
}

Json catalog_of(std::vector<Json> fields) { return {{"fields", Json(std::move(fields))}}; }

TEST(MetadataCatalog, ReflectsADocumentModel) {
  using Style = TypeSpec::UnionStyle;
  const ModelSpec meta("Meta", {{.name = "status", .type = TypeSpec::literal({"active", "archived"})},
                                {.name = "score", .type = TypeSpec::number()}});
  const ModelSpec empty("Empty", {});
  const std::string union_msg = "non-optional Union is not supported. Use an optional type or a single type and retry.";
  const std::string scalar_msg = "unsupported scalar type. Use str, int, float, or bool and retry.";
  const std::string invalid_msg = "not a valid type. Use a supported type and retry.";
  // The expected catalog for Meta, shared by the three cases that reach it directly, through an
  // optional, and through a pipe-style optional.
  auto status_score = catalog_of({descriptor("Literal", {"active", "archived"}), descriptor("float")});
  status_score["fields"][0]["name"] = "meta.status";
  status_score["fields"][1]["name"] = "meta.score";

  // Optionals are unwrapped in both union styles; lists become "list" with no allowed values; a
  // Literal's values win over extra allowed_values; the field's own description wins over the
  // extra one, but an empty own description falls back to it.
  const std::vector<CatalogCase> cases = {
      {"literal and float", doc_with(meta.type()), "meta", status_score, ""},
      {"through an optional sub-model", doc_with(TypeSpec::optional(meta.type())), "meta", status_score, ""},
      {"through a | optional sub-model", doc_with(TypeSpec::optional(meta.type(), Style::pipe)), "meta",
       status_score, ""},
      {"empty sub-model", doc_with(empty.type()), "meta", catalog_of({}), ""},
      {"optional int", one_field(TypeSpec::optional(TypeSpec::integer())), "meta", catalog_of({descriptor("int")}), ""},
      {"| optional int", one_field(TypeSpec::optional(TypeSpec::integer(), Style::pipe)), "meta",
       catalog_of({descriptor("int")}), ""},
      {"optional literal", one_field(TypeSpec::optional(TypeSpec::literal({1, 2}))), "meta",
       catalog_of({descriptor("Literal", {1, 2})}), ""},
      {"list[str]", one_field(TypeSpec::list(TypeSpec::str())), "meta", catalog_of({descriptor("list")}), ""},
      {"list of models", one_field(TypeSpec::list(meta.type())), "meta", catalog_of({descriptor("list")}), ""},
      {"date", one_field(TypeSpec::date()), "meta", catalog_of({descriptor("date")}), ""},
      {"datetime", one_field(TypeSpec::datetime()), "meta", catalog_of({descriptor("datetime")}), ""},
      {"bool", one_field(TypeSpec::boolean()), "meta", catalog_of({descriptor("bool")}), ""},
      {"a model", one_field(meta.type()), "meta", catalog_of({descriptor("Meta")}), ""},
      {"extra data", one_field(TypeSpec::integer(), {{"allowed_values", {1, 2}}, {"example_values", {1}}}), "meta",
       catalog_of({descriptor("int", {1, 2}, nullptr, {1})}), ""},
      {"literal wins over extra", one_field(TypeSpec::literal({"a"}), {{"allowed_values", {"b"}}}), "meta",
       catalog_of({descriptor("Literal", {"a"})}), ""},
      {"extra operators", one_field(TypeSpec::str(), {{"allowed_operators", {"eq", "in"}}}), "meta",
       catalog_of({descriptor("str", nullptr, nullptr, nullptr, {"eq", "in"})}), ""},
      {"own description", one_field(TypeSpec::str(), {{"description", "extra"}}, "own"), "meta",
       catalog_of({descriptor("str", nullptr, "own")}), ""},
      {"extra description", one_field(TypeSpec::str(), {{"description", "extra"}}, ""), "meta",
       catalog_of({descriptor("str", nullptr, "extra")}), ""},
      {"typing union", one_field(TypeSpec::union_of({TypeSpec::integer(), TypeSpec::str()}, Style::typing)), "meta",
       nullptr, "Cannot map type typing.Union[int, str]: " + union_msg},
      {"| union", one_field(TypeSpec::union_of({TypeSpec::integer(), TypeSpec::str()}, Style::pipe)), "meta", nullptr,
       "Cannot map type int | str: " + invalid_msg},
      {"dict[str, int]", one_field(TypeSpec::dict(TypeSpec::str(), TypeSpec::integer())), "meta", nullptr,
       "Cannot map type dict[str, int]: " + invalid_msg},
      {"set[str]", one_field(TypeSpec::set(TypeSpec::str())), "meta", nullptr, "Cannot map type set[str]: " + invalid_msg},
      {"bare dict", one_field(TypeSpec::dict()), "meta", nullptr, "Cannot map type <class 'dict'>: " + scalar_msg},
      {"bare list", one_field(TypeSpec::list()), "meta", nullptr, "Cannot map type <class 'list'>: " + scalar_msg},
      {"string enumeration", one_field(TypeSpec::str_enum("Color", {"red"})), "meta", nullptr,
       "Cannot map type <enum 'Color'>: " + scalar_msg},
      {"empty prefix", doc_with(meta.type()), "", nullptr,
       "`` does not refer to a field of the model. Use an existing field path and retry."},
      {"missing field", doc_with(meta.type()), "meta.missing", nullptr,
       "`meta.missing` does not refer to a field of the model. Use an existing field path and retry."},
      {"through a string", doc_with(meta.type()), "id.x", nullptr,
       "`id.x` does not refer to a field of the model. Use an existing field path and retry."},
      {"ends at a string", doc_with(meta.type()), "id", nullptr,
       "`id` is not a model. Use a field that holds a model and retry."},
      {"no annotation", doc_with(meta.type()), "bare", nullptr,
       "`bare` field has no type annotation. Add a type annotation to the field and retry."},
  };
  // A null expectation means the call must raise RetrievalValueError with the exact message; any
  // other exception type escapes the catch and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.expected.is_null()) {
      try {
        MetadataCatalog::from_pydantic(c.model, c.prefix);
        ADD_FAILURE() << "accepted";
      } catch (const RetrievalValueError& e) {
        EXPECT_EQ(e.message(), c.message);
      }
      continue;
    }
    EXPECT_EQ(MetadataCatalog::from_pydantic(c.model, c.prefix).to_json(), c.expected);
  }
}

// Extra data is validated by the descriptor: "like" at index 1 gives one enum error located at
// allowed_operators[1], not a RetrievalValueError.
TEST(MetadataCatalog, BadExtraDataFailsTheDescriptorsValidation) {
  const ModelSpec model = one_field(TypeSpec::str(), {{"allowed_operators", {"eq", "like"}}});
  try {
    MetadataCatalog::from_pydantic(model, "meta");
    ADD_FAILURE() << "accepted";
  } catch (const vexl_model::ValidationError& e) {
    ASSERT_EQ(e.error_count(), 1u);
    EXPECT_EQ(e.errors()[0].loc, (vexl_model::Location{std::string("allowed_operators"), std::size_t{1}}));
    EXPECT_EQ(e.errors()[0].type, "enum");
  }
  // A list of an opaque type passes the type mapping but fails in the descriptor's constructor
  // with its validation error.
  EXPECT_THROW(MetadataCatalog::from_pydantic(one_field(TypeSpec::list(TypeSpec::opaque("X"))), "meta"),
               vexl_model::ValidationError);
}

// A catalog built by hand does not check that names are unique; both "a" fields are kept.
TEST(MetadataCatalog, ByHandAcceptsRepeatedNames) {
  const MetadataCatalog catalog{.fields = {FieldDescriptor("a", TypeSpec::str()), FieldDescriptor("a", TypeSpec::integer())}};
  EXPECT_EQ(catalog.fields.size(), 2u);
}

}  // namespace
}  // namespace vexl_retrieval::filter_extractor
