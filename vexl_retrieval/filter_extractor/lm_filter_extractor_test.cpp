/*
 * Tests the catalog-constrained extractor in two settings. The first uses a scripted invoker that
 * replays canned replies keyed by the query. The second uses a local OpenAI-compatible HTTP
 * server, which the invoker built by `from_metadata_catalog` calls. The helpers build catalog
 * fields, clauses, groups and answers as JSON. The tests cover how the constrained model and its
 * JSON Schema follow the catalog, the order in which the result model is resolved, the errors for
 * missing or breaking answers, and what reaches the server.
 */
#include "vexl_retrieval/filter_extractor/lm_filter_extractor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_model/jsonschema.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::filter_extractor {
namespace {

using vexl_datastore::FilterClause;
using vexl_datastore::FilterOperator;
using vexl_datastore::QueryFilter;
using vexl_inference::ScriptedLMInvoker;
using vexl_inference::ScriptedLMReply;
using vexl_model::TypeSpec;

// Thin wrapper so that each catalog field reads as a single call.
FieldDescriptor field(std::string name, TypeSpec type, FieldDescriptorOptions options = {}) {
  return FieldDescriptor(std::move(name), std::move(type), std::move(options));
}

// A clause in the wire form the model answers in, with the operator as its string, such as `eq`.
Json clause(const std::string& key, const std::string& op, Json value) {
  return {{"key", key}, {"operator", op}, {"value", std::move(value)}};
}
// A group defaults to `and`; its filters may hold clauses or further groups.
Json group(std::vector<Json> filters, const std::string& condition = "and") {
  return {{"filters", Json(std::move(filters))}, {"condition", condition}};
}
// A minimal answer: a fixed query and the given filter, where null means no filter.
Json answer(Json filter) { return {{"query", "q"}, {"query_filter", std::move(filter)}}; }

TEST(LMFilterExtractor, TheDefaultPromptIsTheOneModelsRead) {
  // Any change to the default prompt text must change this count too.
  EXPECT_EQ(DEFAULT_SYSTEM_TEMPLATE.size(), 538u);  // ASCII: bytes are characters
  EXPECT_EQ(DEFAULT_USER_TEMPLATE, "Query: {query}");
  EXPECT_EQ(LMFilterExtractor::prompt_vars, std::set<std::string>{"query"});
}

// One row of the table below: the catalog, the raw answer, and whether that answer must validate.
struct BuildCase {
  const char* label;
  MetadataCatalog catalog;
  Json output;
  bool valid;
};

// The constrained model accepts what the catalog allows, at every depth, and
// the JSON Schema sent to the model agrees with it.
TEST(LMFilterExtractor, TheConstrainedModelFollowsTheCatalog) {
  const auto IN = FilterOperator::IN;
  const auto EQ = FilterOperator::EQ;
  // `one` has a dotted name and allows only `eq`, so any other key or operator fails.
  const MetadataCatalog one{.fields = {field("metadata.department", TypeSpec::str(),
                                             {.allowed_operators = std::vector{EQ}})}};
  // `values` restricts the field to two values and allows `in`, so `value` may be a single value
  // or a list under either operator.
  const MetadataCatalog values{.fields = {field("dept", TypeSpec::str(),
                                                {.allowed_values = std::vector<Json>{"InfoSec", "HR"},
                                                 .allowed_operators = std::vector{IN, EQ}})}};
  // `values_scalar` has the same values but no collection operator, so a list is refused.
  const MetadataCatalog values_scalar{.fields = {field("dept", TypeSpec::str(),
                                                       {.allowed_values = std::vector<Json>{"InfoSec", "HR"},
                                                        .allowed_operators = std::vector{EQ}})}};
  // `year` is integer-typed with `eq` only, so a bare number passes and a list fails.
  const MetadataCatalog year{.fields = {field("year", TypeSpec::integer(), {.allowed_operators = std::vector{EQ}})}};
  // Three nested groups in which only the innermost holds a clause: on the allowed key in
  // `deep_ok` and on an unknown key in `deep_bad`.
  const Json deep_ok = group({group({group({clause("metadata.department", "eq", "x")}, "or")})});
  const Json deep_bad = group({group({group({clause("metadata.other", "eq", "x")}, "or")})});
  // An empty catalog allows only a null or absent filter, so even an empty group is refused.
  const std::vector<BuildCase> cases = {
      {"empty catalog, null filter", MetadataCatalog{}, answer(nullptr), true},
      {"empty catalog, no filter", MetadataCatalog{}, Json{{"query", "q"}}, true},
      {"empty catalog, a filter", MetadataCatalog{}, answer(group({})), false},
      {"dotted key", one, answer(group({clause("metadata.department", "eq", "HR")})), true},
      {"another key", one, answer(group({clause("department", "eq", "HR")})), false},
      {"an operator not allowed", one, answer(group({clause("metadata.department", "ne", "HR")})), false},
      {"three groups deep", one, answer(deep_ok), true},
      {"a wrong key three groups deep", one, answer(deep_bad), false},
      {"allowed value, collection operator", values, answer(group({clause("dept", "in", "InfoSec")})), true},
      {"allowed list", values, answer(group({clause("dept", "eq", Json::array({"InfoSec", "HR"}))})), true},
      {"a value not allowed", values, answer(group({clause("dept", "eq", "Ops")})), false},
      {"a list with a value not allowed", values, answer(group({clause("dept", "in", Json::array({"Ops"}))})), false},
      {"no collection operator, a list", values_scalar, answer(group({clause("dept", "eq", Json::array({"HR"}))})),
       false},
      {"no collection operator, a value", values_scalar, answer(group({clause("dept", "eq", "HR")})), true},
      {"an int field", year, answer(group({clause("year", "eq", 2020)})), true},
      {"an int field, a list", year, answer(group({clause("year", "eq", Json::array({2020}))})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No retriever kind is given, so `retriever_params` is left without a narrowing override.
    const auto model = LMFilterExtractor::_build_constrained_request_class(c.catalog, std::nullopt);
    bool model_valid = true;
    try {
      model.validate(c.output);
    } catch (const vexl_model::ValidationError&) {
      model_valid = false;
    }
    EXPECT_EQ(model_valid, c.valid);
    // Drift check: the schema the model reads agrees with the validation.
    EXPECT_EQ(vexl_model::jsonschema::Validator(model.json_schema()).is_valid(c.output), c.valid);
  }
}

TEST(LMFilterExtractor, NumbersTheClauseModelsInCatalogOrder) {
  MetadataCatalog twelve;
  // Twelve fields, so two-digit indices such as `_Clause_10` are checked as well.
  for (int i = 0; i < 12; ++i) twelve.fields.push_back(field("f" + std::to_string(i), TypeSpec::str()));
  const Json schema = LMFilterExtractor::_build_constrained_request_class(twelve, std::nullopt).json_schema();
  for (int i = 0; i < 12; ++i) {
    const std::string name = "_Clause_" + std::to_string(i);
    ASSERT_TRUE(schema["$defs"].contains(name)) << name;
    // Each clause's key appears as a `const` in the schema, which ties `_Clause_i` to field i.
    EXPECT_EQ(schema["$defs"][name]["properties"]["key"]["const"], "f" + std::to_string(i));
  }
  EXPECT_TRUE(schema["$defs"].contains("_ConstrainedQueryFilter"));
  // The root title is the internal name, the one the invoker sends as the schema name.
  EXPECT_EQ(schema["title"], "_ConstrainedFilterExtractionResult");
}

// What the model is sent for a small catalog: the clause models, the
// recursive group, the narrowed retriever parameters and the descriptions.
TEST(LMFilterExtractor, TheConstrainedSchemaMatchesTheGoldenFile) {
  const MetadataCatalog catalog{
      .fields = {field("metadata.department", TypeSpec::str(),
                       {.allowed_values = std::vector<Json>{"InfoSec", "HR"},
                        .allowed_operators = std::vector{FilterOperator::EQ, FilterOperator::IN}}),
                 field("year", TypeSpec::integer(),
                       {.allowed_operators = std::vector{FilterOperator::GTE, FilterOperator::LTE}})}};
  // With `RetrieverKind::vector` the schema also carries the narrowed retriever parameters.
  const Json schema =
      LMFilterExtractor::_build_constrained_request_class(catalog, RetrieverKind::vector).json_schema();
  // Without `VEXL_SOURCE_DIR` the path is taken relative to the working directory.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") /
                    "vexl_retrieval/filter_extractor/testdata/constrained_filter_extraction_result.schema.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Both sides are compared as parsed JSON, so key order and formatting in the file do not matter;
  // on failure the built schema is printed.
  EXPECT_EQ(nlohmann::json(schema), nlohmann::json::parse(in)) << schema.dump(2);
}

TEST(LMFilterExtractor, RefusesCatalogFieldsNoValueCouldSatisfy) {
  // An explicitly empty operator list is refused, whereas a field given no options builds, as the
  // twelve-field test shows.
  const MetadataCatalog no_ops{.fields = {field("a", TypeSpec::str(), {.allowed_operators = std::vector<FilterOperator>{}})}};
  // An empty value list is refused, whereas leaving `allowed_values` out means no restriction.
  const MetadataCatalog no_values{.fields = {field("a", TypeSpec::str(), {.allowed_values = std::vector<Json>{}})}};
  EXPECT_THROW(LMFilterExtractor::_build_constrained_request_class(no_ops, std::nullopt), RetrievalValueError);
  EXPECT_THROW(LMFilterExtractor::_build_constrained_request_class(no_values, std::nullopt), RetrievalValueError);
}

TEST(LMFilterExtractor, ReturnsATypedResultFromTheModelsAnswer) {
  auto model = std::make_shared<ScriptedLMInvoker>();
  // The scripted reply is keyed on " red shoes " exactly, spaces included, and carries a nested
  // filter, options and vector parameters.
  model->on(" red shoes ", ScriptedLMReply::structured(Json{
                               {"query", "shoes"},
                               {"query_filter", group({clause("color", "eq", "red"),
                                                       group({clause("size", "in", Json::array({40, 41}))}, "or")})},
                               {"query_options", {{"limit", 5}}},
                               {"retriever_params", {{"retriever_type", "vector"}, {"top_k", 3}}}}));
  // No operator lists are given, yet the reply uses `eq` and `in`, so the default operators must
  // admit both.
  const MetadataCatalog catalog{.fields = {field("color", TypeSpec::str()), field("size", TypeSpec::integer())}};
  // Built directly on a scripted invoker that has no prompt, so the default templates get bound.
  LMFilterExtractor extractor(model, catalog, {.retrieval_params_type = RetrieverKind::vector});
  const std::vector<vexl_inference::Message> history = {vexl_inference::Message::user("before")};
  const auto result = vexl_testing::run(extractor.extract(" red shoes ", history));
  // The result's query is the model's rewrite, not the text that was passed in.
  EXPECT_EQ(result.query, "shoes");
  using namespace vexl_datastore;
  // The clause parsed from `eq` equals a `FilterClause` built without an operator, and the nested
  // `or` group with its `in` clause comes back typed.
  EXPECT_EQ(result.query_filter,
            and_(FilterClause{.key = "color", .value = "red"}, or_(std::vector<Filter>{in_("size", {40, 41})})));
  EXPECT_EQ(result.query_options, QueryOptions{.limit = 5});
  EXPECT_EQ(result.retriever_params, RetrieverParams(VectorRetrieverParams{.top_k = 3}));

  // A single call, whose messages are the system prompt, then the history, then the filled user
  // template.
  ASSERT_EQ(model->calls().size(), 1u);
  const auto& messages = model->calls()[0].messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content, DEFAULT_SYSTEM_TEMPLATE);
  EXPECT_EQ(messages[1], history[0]);
  // Two spaces appear: the template's own space plus the query's leading one, since the query is
  // sent unstripped.
  EXPECT_EQ(messages[2].content, "Query:  red shoes ");
}

TEST(LMFilterExtractor, RefusesAMissingOrBreakingAnswer) {
  auto model = std::make_shared<ScriptedLMInvoker>();
  // Each scripted reply is keyed by the query that triggers it.
  model->on("text", ScriptedLMReply::text("no structure"));
  model->on("empty", ScriptedLMReply::structured(Json::object()));
  model->on("wrong key", ScriptedLMReply::structured(answer(group({clause("other", "eq", 1)}))));
  // `hybrid` parameters break `retriever_params` once it has been narrowed to the vector kind.
  model->on("wrong params", ScriptedLMReply::structured(Json{{"query", "q"}, {"retriever_params", {{"retriever_type", "hybrid"}}}}));
  const MetadataCatalog catalog{.fields = {field("color", TypeSpec::str())}};
  LMFilterExtractor extractor(model, catalog, {.retrieval_params_type = RetrieverKind::vector});
  // `text` is checked further down, because its error depends on whether the invoker has a
  // response schema.
  for (const char* query : {"empty", "wrong key", "wrong params"}) {
    SCOPED_TRACE(query);
    try {
      vexl_testing::run(extractor.extract(query));
      ADD_FAILURE() << "accepted";
    } catch (const vexl_model::ValidationError& e) {
      // The faults under the result's public name, no internal model named.
      EXPECT_EQ(e.title(), "FilterExtractionResult");
      EXPECT_EQ(std::string(e.what()).find("_Constrained"), std::string::npos) << e.what();
    }
  }

  // An invoker that asks for the schema, whose model still answered in prose.
  const auto request_class = LMFilterExtractor::_build_constrained_request_class(catalog, std::nullopt);
  // This invoker carries the schema, so a prose reply yields the shorter, second message.
  auto asking = std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{.response_schema = request_class});
  asking->on("text", ScriptedLMReply::text("no structure"));
  struct Case {
    std::shared_ptr<ScriptedLMInvoker> invoker;
    std::string message;
  };
  const std::vector<Case> cases = {
      {model,
       "The language model did not return a structured output: its invoker has no response schema, so the model was "
       "not asked for one. Build the extractor with LMFilterExtractor::from_metadata_catalog, or give the invoker the "
       "result model as its response schema, and retry."},
      {asking,
       "The language model did not return a structured output. Use a language model that supports structured "
       "output and retry."},
  };
  for (const auto& c : cases) {
    // Built without options, so with `asking` the result model is the invoker's own schema.
    LMFilterExtractor built(c.invoker, catalog);
    try {
      vexl_testing::run(built.extract("text"));
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(LMFilterExtractor, ResolvesTheResultModelInOrder) {
  const MetadataCatalog catalog{.fields = {field("color", TypeSpec::str())}};
  // `custom` derives from the result spec and is accepted; `unrelated` and the bare JSON Schema
  // are not.
  const auto custom = FilterExtractionResult::spec().derive("Custom", {});
  const vexl_model::ModelSpec unrelated("Unrelated", {{.name = "x", .type = TypeSpec::str()}});
  const Json json_schema = {{"type", "object"}};

  auto plain = std::make_shared<ScriptedLMInvoker>();
  // No schema on either side, so the model is built from the catalog.
  EXPECT_EQ(LMFilterExtractor(plain, catalog).constrained_request_class().name(), "_ConstrainedFilterExtractionResult");
  EXPECT_EQ(LMFilterExtractor(plain, catalog, {.response_schema = custom}).constrained_request_class(), custom);
  // The base result spec itself counts as derived and is accepted.
  EXPECT_EQ(LMFilterExtractor(plain, catalog, {.response_schema = FilterExtractionResult::spec()})
                .constrained_request_class(),
            FilterExtractionResult::spec());

  auto with_schema = std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{.response_schema = custom});
  // The invoker's schema wins; the option is then not looked at.
  EXPECT_EQ(LMFilterExtractor(with_schema, catalog, {.response_schema = unrelated}).constrained_request_class(), custom);

  struct Case {
    std::shared_ptr<ScriptedLMInvoker> invoker;
    std::optional<vexl_inference::ResponseSchema> option;
    std::string message;
  };
  // Each row fails in the constructor: the first two name the invoker's schema, even where the
  // option would pass, and the last two name the option.
  const std::vector<Case> cases = {
      {std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{.response_schema = unrelated}),
       std::nullopt,
       "lm_invoker.response_schema must be a subclass of FilterExtractionResult, got <class 'Unrelated'>. Use a "
       "schema that matches the invoker and retry."},
      {std::make_shared<ScriptedLMInvoker>(
           vexl_inference::ScriptedLMInvokerOptions{.response_schema = vexl_inference::ResponseSchema(json_schema)}),
       custom,
       "lm_invoker.response_schema must be a subclass of FilterExtractionResult, got {'type': 'object'}. Use a "
       "schema that matches the invoker and retry."},
      {plain, unrelated,
       "response_schema must be a subclass of FilterExtractionResult, got <class 'Unrelated'>. Use a "
       "FilterExtractionResult subclass and retry."},
      {plain, vexl_inference::ResponseSchema(json_schema),
       "response_schema must be a subclass of FilterExtractionResult, got {'type': 'object'}. Use a "
       "FilterExtractionResult subclass and retry."},
  };
  for (const auto& c : cases) {
    try {
      // Construction alone must throw; no extraction is needed.
      LMFilterExtractor(c.invoker, catalog, {.response_schema = c.option});
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// ---- through a real OpenAI-compatible server ------------------------------------

// Answers the chat route with what the user message asks for: "broken" gets
// a clause on a field outside the catalog, anything else a valid filter.
vexl_testing::HttpServer& chat_server() {
  auto& server = vexl_testing::HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json& request) {
    // The last message is the filled user template, so the reply is chosen from the query text.
    const std::string user = request["messages"].back()["content"];
    const Json filter = user.find("broken") != std::string::npos
                            ? group({clause("other", "eq", "x")})
                            : group({clause("color", "in", Json::array({"red", "blue"})),
                                     group({clause("year", "gte", 2020)}, "or")});
    // The answer's JSON text is returned as the model's content.
    return std::vector<std::string>{Json{{"query", "shoes"}, {"query_filter", filter}}.dump()};
  }));
  return server;
}

LMFilterExtractorCatalogOptions remote(const vexl_testing::HttpServer& server, LMFilterExtractorCatalogOptions options = {}) {
  // Points the provider at the local server; the `/v1` base matches the path of the routed chat
  // completions.
  options.config.provider_config = {{"base_url", server.url("/v1")}, {"timeout", 10}};
  return options;
}

const MetadataCatalog& colors_and_years() {
  // Static, so every server test shares one catalog: color limited to two values with `eq` and
  // `in`, and year with `gte` only.
  static const MetadataCatalog catalog{
      .fields = {field("color", TypeSpec::str(),
                       {.allowed_values = std::vector<Json>{"red", "blue"},
                        .allowed_operators = std::vector{FilterOperator::EQ, FilterOperator::IN}}),
                 field("year", TypeSpec::integer(), {.allowed_operators = std::vector{FilterOperator::GTE}})}};
  return catalog;
}

TEST(LMFilterExtractor, FromMetadataCatalogSendsTheConstrainedSchemaAndTypesTheReply) {
  auto& server = chat_server();
  // The part after the provider prefix, `small-chat`, is the model name sent to the server, as
  // checked below.
  auto extractor = LMFilterExtractor::from_metadata_catalog("openai-compatible/small-chat", colors_and_years(),
                                                            remote(server, {.retrieval_params_type = RetrieverKind::vector}));
  // Built once: the invoker asks for the very model the extractor validates into.
  const auto& invoker_schema = extractor->lm_invoker()->response_schema();
  ASSERT_TRUE(invoker_schema && invoker_schema->model());
  // The invoker asks for a model equal to the one the extractor validates into, so the request and
  // the validation cannot disagree.
  EXPECT_EQ(*invoker_schema->model(), extractor->constrained_request_class());
  EXPECT_EQ(extractor->constrained_request_class().name(), "_ConstrainedFilterExtractionResult");

  const auto result = vexl_testing::run(extractor->extract(" red or blue shoes since 2020 "));
  EXPECT_EQ(result.query, "shoes");
  using namespace vexl_datastore;
  // The `in` clause with a list and the nested `or` group with `gte` both come back typed.
  EXPECT_EQ(result.query_filter,
            and_(in_("color", Json::array({"red", "blue"})),
                 or_(std::vector<Filter>{FilterClause{.key = "year", .op = FilterOperator::GTE, .value = 2020}})));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = requests[0].json();
  EXPECT_EQ(body["model"], "small-chat");
  // The schema travels in `response_format` under the internal name, unlike the public name used
  // in errors.
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "_ConstrainedFilterExtractionResult");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], extractor->constrained_request_class().json_schema());
  // Exactly two messages, since no history was given.
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "system"}, {"content", DEFAULT_SYSTEM_TEMPLATE}},
                                            {{"role", "user"}, {"content", "Query:  red or blue shoes since 2020 "}}})));
}

TEST(LMFilterExtractor, FromMetadataCatalogRefusesAReplyThatBreaksTheCatalog) {
  auto& server = chat_server();
  auto extractor = LMFilterExtractor::from_metadata_catalog("openai-compatible/small-chat", colors_and_years(),
                                                            remote(server));
  // The invoker checks the reply against the same model; its error is the one the caller sees.
  try {
    // `broken` makes the server answer with a key outside the catalog.
    vexl_testing::run(extractor->extract("broken"));
    ADD_FAILURE() << "accepted";
  } catch (const vexl_inference::ProviderOutputError& e) {
    EXPECT_EQ(e.message(),
              "The language model's structured output does not match the response schema 'FilterExtractionResult'. "
              "Check the schema and the model, then retry.");
    ASSERT_TRUE(e.cause());
    // The cause is the validation error, whose text must also avoid the internal model names.
    try {
      std::rethrow_exception(e.cause());
    } catch (const vexl_model::ValidationError& cause) {
      EXPECT_EQ(std::string(cause.what()).find("_Constrained"), std::string::npos) << cause.what();
    }
  }
}

// A single value with a collection operator, as a model writes it when the
// schema lets it: the schema, the validation and the result agree, and the
// stores get a list.
TEST(LMFilterExtractor, ASingleValueWithInIsAOneElementList) {
  auto& server = vexl_testing::HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json& request) {
    // A single string with `in`, which the schema allows because `in` is a collection operator.
    Json reply = answer(group({clause("dept", "in", "InfoSec")}));
    // A strict server writes every property, null where the model sets none.
    if (request["response_format"]["json_schema"]["strict"] == true) {
      reply["query_options"] = nullptr;
      reply["query_filter"]["condition"] = nullptr;
    }
    return std::vector<std::string>{reply.dump()};
  }));
  const MetadataCatalog catalog{.fields = {field("dept", TypeSpec::str(),
                                                {.allowed_values = std::vector<Json>{"InfoSec", "HR"},
                                                 .allowed_operators = std::vector{FilterOperator::EQ, FilterOperator::IN}})}};
  // Run without and with a strict schema; strict replies carry explicit nulls, which must validate
  // the same way.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "plain");
    auto options = remote(server);
    options.config.provider_config["strict_schema"] = strict;
    auto extractor = LMFilterExtractor::from_metadata_catalog("openai-compatible/small-chat", catalog, options);
    const auto result = vexl_testing::run(extractor->extract("infosec documents"));
    // The single value comes back as a one-element list inside an `and` group.
    const QueryFilter expected = vexl_datastore::and_({vexl_datastore::in_("dept", Json::array({"InfoSec"}))});
    EXPECT_EQ(result.query_filter, expected);
    // The stores' own filter check accepts the result.
    vexl_datastore::validate_filter(*result.query_filter);
    // The result survives a round trip through JSON unchanged.
    EXPECT_EQ(FilterExtractionResult::from_json(result.to_json()), result);
  }
}

TEST(LMFilterExtractor, FromMetadataCatalogBindsTheGivenTemplates) {
  auto& server = chat_server();
  auto extractor = LMFilterExtractor::from_metadata_catalog(
      "openai-compatible/small-chat", colors_and_years(),
      remote(server, {.system_template = "Filters only.", .user_template = "Find: {query}"}));
  vexl_testing::run(extractor->extract("blue"));
  EXPECT_EQ(server.requests().back().json()["messages"],
            (Json::array({{{"role", "system"}, {"content", "Filters only."}}, {{"role", "user"}, {"content", "Find: blue"}}})));
}

// A subclass that hides the result-model builder gets its own model from
// `from_metadata_catalog` (a constructor could not reach it).
class Unconstrained : public LMFilterExtractor {
 public:
  using LMFilterExtractor::LMFilterExtractor;
  // This hides rather than overrides, because the builder is static; only the template parameter
  // of `from_metadata_catalog` reaches it.
  static vexl_model::ModelSpec _build_constrained_request_class(const MetadataCatalog&, RetrieverParamsType) {
    return FilterExtractionResult::spec().derive("Unconstrained", {});
  }
};

TEST(LMFilterExtractor, FromMetadataCatalogBuildsThroughTheGivenClass) {
  // The shared server is passed as it stands, since only construction runs here and no request is
  // sent.
  auto extractor = LMFilterExtractor::from_metadata_catalog<Unconstrained>(
      "openai-compatible/small-chat", colors_and_years(), remote(vexl_testing::HttpServer::shared()));
  EXPECT_EQ(extractor->constrained_request_class().name(), "Unconstrained");
  EXPECT_EQ(extractor->lm_invoker()->response_schema()->name(), "Unconstrained");
  // An unknown provider prefix fails while the invoker is being built.
  EXPECT_THROW(LMFilterExtractor::from_metadata_catalog("nope/model", colors_and_years()),
               vexl_inference::InvokerValueError);
}

}  // namespace
}  // namespace vexl_retrieval::filter_extractor
