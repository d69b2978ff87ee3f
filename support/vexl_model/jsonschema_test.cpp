/*
 * Unit tests for the jsonschema Validator and the free validate function, plus a run of the
 * draft-7 conformance suite read from shared test data. Tests that could crash the process through
 * deep recursion or a runaway regex run their body in a forked child via expect_in_child, so a
 * crash is reported as a failed test. The suite run checks the unsupported() table against the
 * files, and every entry in the table must be matched by some group or test, so the table has to
 * change whenever the suite does.
 */
#include "vexl_model/jsonschema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

namespace vexl_model::jsonschema {
namespace {

std::filesystem::path suite_dir() {
  // Without VEXL_SOURCE_DIR the path is relative to the working directory, so a run from elsewhere
  // finds no suite and skips, or fails under CI.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / ".." / "shared" / "testdata" / "json-schema-test-suite" /
         "draft7";
}

// Cases of the draft-7 suite that valijson does not support, by "file / group"
// or "file / group / test". Schemas it cannot resolve are refused with
// SchemaError (nothing is fetched); the others are skipped.
enum class Unsupported { refused, skipped };

// Keys must equal the "file / description" strings built in the suite test exactly; a key that
// matches nothing is reported as stale at the end of that test. Every entry here is a group marked
// refused, so each of their schemas must raise SchemaError.
const std::map<std::string, Unsupported>& unsupported() {
  static const std::map<std::string, Unsupported> cases = {
      // $ref to other documents, to $id / URN / anchor identifiers, or to a
      // remote metaschema.
      {"definitions.json / validate definition against metaschema", Unsupported::refused},
      {"ref.json / $ref prevents a sibling $id from changing the base uri", Unsupported::refused},
      {"ref.json / remote ref, containing refs itself", Unsupported::refused},
      {"ref.json / Recursive references between schemas", Unsupported::refused},
      {"ref.json / Location-independent identifier", Unsupported::refused},
      {"ref.json / Reference an anchor with a non-relative URI", Unsupported::refused},
      {"ref.json / Location-independent identifier with base URI change in subschema", Unsupported::refused},
      {"ref.json / refs with relative uris and defs", Unsupported::refused},
      {"ref.json / relative refs with absolute uris and defs", Unsupported::refused},
      {"ref.json / $id must be resolved against nearest parent, not just immediate parent", Unsupported::refused},
      {"ref.json / simple URN base URI with $ref via the URN", Unsupported::refused},
      {"ref.json / URN base URI with URN and JSON pointer ref", Unsupported::refused},
      {"ref.json / URN base URI with URN and anchor ref", Unsupported::refused},
      {"ref.json / ref to if", Unsupported::refused},
      {"ref.json / ref to then", Unsupported::refused},
      {"ref.json / ref to else", Unsupported::refused},
      {"ref.json / ref with absolute-path-reference", Unsupported::refused},
      {"refRemote.json / remote ref", Unsupported::refused},
      {"refRemote.json / fragment within remote ref", Unsupported::refused},
      {"refRemote.json / ref within remote ref", Unsupported::refused},
      {"refRemote.json / base URI change", Unsupported::refused},
      {"refRemote.json / base URI change - change folder", Unsupported::refused},
      {"refRemote.json / base URI change - change folder in subschema", Unsupported::refused},
      {"refRemote.json / root ref in remote ref", Unsupported::refused},
      {"refRemote.json / remote ref with ref to definitions", Unsupported::refused},
      {"refRemote.json / Location-independent identifier in remote ref", Unsupported::refused},
      {"refRemote.json / retrieved nested refs resolve relative to their URI not $id", Unsupported::refused},
      {"refRemote.json / $ref to $ref finds location-independent $id", Unsupported::refused},
  };
  return cases;
}

// Built anew on each call. additionalProperties false at all three levels means an unknown key in
// the top object, a filter or a sort entry makes the value invalid; only "query" is required.
Json retrieval_schema() {
  const Json filter = {
      {"type", "object"},
      {"properties",
       {{"field", {{"type", "string"}}},
        {"operator", {{"type", "string"}, {"enum", {"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"}}}},
        {"value", {{"type", {"string", "number", "array", "boolean"}}}}}},
      {"required", {"field", "operator", "value"}},
      {"additionalProperties", false}};
  const Json sort = {{"type", "object"},
                     {"properties", {{"field", {{"type", "string"}}}, {"order", {{"type", "string"}, {"enum", {"asc", "desc"}}}}}},
                     {"required", {"field", "order"}},
                     {"additionalProperties", false}};
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}}},
            {"filters", {{"type", "array"}, {"items", filter}}},
            {"sort", {{"type", "array"}, {"items", sort}}}}},
          {"required", {"query"}},
          {"additionalProperties", false}};
}

TEST(JsonSchemaValidation, AcceptsAndRefusesParameterDictionaries) {
  struct Case {
    Json instance;
    bool valid;
  };
  // Wraps one filter on "year" with the given value, using operator "gte" unless another is given.
  const auto filter = [](Json value, std::string op = "gte") {
    return Json{{"query", "q"}, {"filters", {{{"field", "year"}, {"operator", op}, {"value", std::move(value)}}}}};
  };
  // Refusals trace to the schema: "limit" is not a declared property, null is not an array for
  // "filters", null and an object are outside the value's type list, "between" and "DESC" are not
  // in their enums. [1, 2] passes because the items of "value" are unconstrained.
  const Case cases[] = {
      {{{"query", "q"}}, true},
      {Json::object(), false},
      {{{"query", 5}}, false},
      {{{"query", "q"}, {"limit", 5}}, false},
      {{{"query", "q"}, {"filters", nullptr}}, false},
      {filter(2020), true},
      {filter(2020, "between"), false},
      {filter(nullptr), false},
      {filter(Json::object()), false},
      {filter(Json::array({1, 2})), true},
      {{{"query", "q"}, {"sort", {{{"field", "date"}, {"order", "desc"}}}}}, true},
      {{{"query", "q"}, {"sort", {{{"field", "date"}, {"order", "DESC"}}}}}, false},
  };
  const Validator validator(retrieval_schema());
  for (const auto& c : cases) EXPECT_EQ(validator.is_valid(c.instance), c.valid) << c.instance.dump();
  EXPECT_NO_THROW(validate({{"query", "q"}}, retrieval_schema()));
  EXPECT_NO_THROW(validate(Json::array(), Json::object()));  // the empty schema accepts everything
  try {
    validate(Json::object(), retrieval_schema());
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_FALSE(e.problems().empty());
    // The text from what() must name the missing property, not only the list from problems().
    EXPECT_NE(std::string(e.what()).find("query"), std::string::npos) << e.what();
    // A schema failure must not also be a ValueError, so handlers for ValueError do not catch it.
    EXPECT_EQ(dynamic_cast<const vexl_core::ValueError*>(&e), nullptr);
  }
}

TEST(JsonSchemaValidation, FormatIsAnAnnotationAndWholeFloatsAreIntegers) {
  const Validator dated({{"type", "string"}, {"format", "date"}});
  EXPECT_TRUE(dated.is_valid("not a date"));
  // 2.0 counts as an integer because it is whole; 1.5 fails the type, and 3 fails the maximum even
  // though the maximum is written as a float.
  const Validator counted({{"type", "integer"}, {"maximum", 2.0}});
  EXPECT_TRUE(counted.is_valid(2.0));
  EXPECT_FALSE(counted.is_valid(1.5));
  EXPECT_FALSE(counted.is_valid(3));
}

TEST(JsonSchemaValidation, InvalidSchemasAreSchemaErrors) {
  // Each schema breaks draft 7 differently: a schema that is not an object, a bad or unknown
  // "type", "required" as a string, a non-numeric "minimum", a property schema that is a number, a
  // remote $ref, a missing definition, and bad regexes, one nested inside "items".
  const Json schemas[] = {
      Json::array(), "string", Json{{"type", 5}}, Json{{"type", "nonsense"}}, Json{{"required", "query"}},
      Json{{"minimum", "a"}}, Json{{"properties", {{"a", 1}}}}, Json{{"$ref", "http://127.0.0.1:1/schema.json"}},
      Json{{"$ref", "#/definitions/missing"}}, Json{{"pattern", "["}},
      Json{{"items", {{"patternProperties", {{"(", true}}}}}},
  };
  for (const auto& schema : schemas) {
    EXPECT_THROW(Validator{schema}, SchemaError) << schema.dump();
  }
}

// Runs `body` in a child process, so that a crash (a stack overflow, a
// division by zero) fails the test instead of ending the run.
template <class Body>
void expect_in_child(Body body) {
  // The child exits with 1 if any expectation inside it failed, so such failures and crashes both
  // show as a wrong exit in the parent; the empty regex accepts any stderr.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// `inner` under `levels` objects, built without recursion.
Json nested(const Json& inner, const char* key, int levels) {
  Json out;
  Json* at = &out;
  // Each step indexes a null value, which turns it into an object holding the key; nested(5,
  // "child", 2) gives {"child": {"child": 5}}.
  for (int i = 0; i < levels; ++i) at = &(*at)[key];
  *at = inner;
  return out;
}

TEST(JsonSchemaValidation, ReferenceLoopsThatNeverReachIntoTheValueAreSchemaErrors) {
  expect_in_child([] {
    // None of these consume any of the value before looping back: "#", "" and "x" each point to
    // the root, a and b point to each other, and the rest hide the loop in combinators, if/then or
    // a schema dependency.
    const Json schemas[] = {
        Json{{"$ref", "#"}},
        Json{{"$ref", ""}},
        Json{{"$ref", "x"}},
        Json{{"definitions", {{"a", {{"$ref", "#/definitions/b"}}}, {"b", {{"$ref", "#/definitions/a"}}}}},
             {"$ref", "#/definitions/a"}},
        Json{{"allOf", {{{"$ref", "#"}}}}},
        Json{{"anyOf", {{{"type", "string"}}, {{"$ref", "#"}}}}},
        Json{{"oneOf", {{{"$ref", "#/definitions/a"}}}}, {"definitions", {{"a", {{"not", {{"$ref", "#"}}}}}}}},
        Json{{"if", {{"$ref", "#"}}}},
        Json{{"then", {{"$ref", "#"}}}},
        Json{{"dependencies", {{"a", {{"$ref", "#"}}}}}},
    };
    for (const auto& schema : schemas) EXPECT_THROW(Validator{schema}, SchemaError) << schema.dump();
  });
}

TEST(JsonSchemaValidation, RecursionThroughTheValueIsBounded) {
  expect_in_child([] {
    // Each $ref here first descends into "child", so recursion is bounded by the depth of the
    // value and the schema is accepted.
    const Validator tree({{"type", "object"}, {"properties", {{"child", {{"$ref", "#"}}}}}});
    EXPECT_TRUE(tree.is_valid(nested(Json::object(), "child", 50)));
    EXPECT_FALSE(tree.is_valid(nested(5, "child", 50)));
    // Too deep to walk: refused, not a stack overflow.
    EXPECT_FALSE(tree.is_valid(nested(Json::object(), "child", 100000)));
    EXPECT_THROW(tree.validate(nested(Json::object(), "child", 100000)), ValidationError);
    // 100000 nested "not" exceed the 128-level schema limit.
    EXPECT_THROW(Validator{nested(Json::object(), "not", 100000)}, SchemaError);
    // A long chain of references is as deep as a nested value.
    Json chain = {{"definitions", Json::object()}, {"$ref", "#/definitions/d0"}};
    // Builds d0 to d5000, a chain of 5001 references ending in an integer schema.
    for (int i = 0; i < 5000; ++i) chain["definitions"]["d" + std::to_string(i)] = {{"$ref", "#/definitions/d" + std::to_string(i + 1)}};
    chain["definitions"]["d5000"] = {{"type", "integer"}};
    const Validator long_chain(chain);
    // Refused although 1 is an integer, since following the chain is counted as depth and goes
    // beyond the limit.
    EXPECT_FALSE(long_chain.is_valid(1));
    EXPECT_THROW(long_chain.validate(1), ValidationError);
  });
}

TEST(JsonSchemaValidation, MultipleOfMustBePositive) {
  // Zero and negative divisors are refused in both integer and float form.
  for (const Json& divisor : {Json(0), Json(0.0), Json(-2), Json(-0.5)}) {
    EXPECT_THROW(Validator(Json{{"multipleOf", divisor}}), SchemaError) << divisor.dump();
  }
  const Validator by_three(Json{{"multipleOf", 3}});
  EXPECT_TRUE(by_three.is_valid(-9));
  EXPECT_TRUE(by_three.is_valid(9.0));
  EXPECT_FALSE(by_three.is_valid(10));
  // min() + 2 equals -(2^63 - 2); 2^63 leaves remainder 2 when divided by 3, so this is a multiple
  // of 3 and must be checked without overflow at the edge of the int64 range.
  EXPECT_TRUE(by_three.is_valid(std::numeric_limits<std::int64_t>::min() + 2));
  // 4.5 / 0.5 = 9, so a fractional divisor accepts it.
  EXPECT_TRUE(Validator(Json{{"multipleOf", 0.5}}).is_valid(4.5));
}

TEST(JsonSchemaValidation, PatternsRunOnTheBoundedEngineWithPythonSyntax) {
  expect_in_child([] {
    const Validator alternation({{"type", "string"}, {"pattern", "^(a|b)*$"}});
    // A 20000-character subject for a repeated alternation; this runs in the child, so if the
    // match recursed once per character a crash would fail only this test.
    const std::string long_text(20000, 'a');
    EXPECT_TRUE(alternation.is_valid(long_text));
    EXPECT_FALSE(alternation.is_valid(long_text + "c"));
    const Validator keyed({{"patternProperties", {{"^(a|b)*$", {{"type", "integer"}}}}}, {"additionalProperties", false}});
    // The same bounded matching applies to property names under patternProperties; a name matching
    // no pattern is refused by additionalProperties false.
    EXPECT_TRUE(keyed.is_valid(Json{{long_text, 1}}));
    EXPECT_FALSE(keyed.is_valid(Json{{long_text, "one"}}));
    EXPECT_FALSE(keyed.is_valid(Json{{long_text + "c", 1}}));
  });
  // Python's syntax: named groups, and a search rather than a full match.
  const Validator named(Json{{"pattern", "(?P<year>\\d{4})"}});
  // The pattern is searched for anywhere in the string, so "in 2024" matches without anchors, and
  // the (?P<name>) group syntax is accepted.
  EXPECT_TRUE(named.is_valid("in 2024"));
  EXPECT_FALSE(named.is_valid("in 24"));
  // A string that is not valid UTF-8 fails even though it holds four digits.
  EXPECT_FALSE(named.is_valid(std::string("\xff") + "2024"));
}

TEST(JsonSchemaValidation, ProblemsReadAsTheHostValidatorWritesThem) {
  const Validator validator({{"type", "object"},
                             {"properties", {{"year", {{"type", "integer"}, {"minimum", 1900}}}}},
                             {"required", {"query"}},
                             {"additionalProperties", false}});
  try {
    validator.validate({{"year", 1800}, {"extra", true}});
    FAIL();
  } catch (const ValidationError& e) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& p : e.problems()) seen.emplace_back(p.path, p.message);
    // Both the wording and the order of problems are fixed here, and the order is not the key
    // order of the schema; a change to either breaks the comparison.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"<root>", "'query' is a required property"},
        {"<root>.year", "1800 is less than the minimum of 1900"},
        {"<root>", "Additional properties are not allowed ('extra' was unexpected)"},
    };
    EXPECT_EQ(seen, expected);
  }
}

TEST(JsonSchemaTestSuite, Draft7) {
  const auto dir = suite_dir();
  if (!std::filesystem::exists(dir)) {
    // CI always has the shared test data: its absence there is a failure.
    if (std::getenv("CI")) FAIL() << "no test suite at " << dir;
    GTEST_SKIP() << "no test suite at " << dir;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  // Sorted so files, and so failure output, come in a stable order.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  int checked = 0;
  std::set<std::string> used;
  for (const auto& file : files) {
    std::ifstream in(file);
    const auto groups = Json::parse(in);
    const std::string name = file.filename().string();
    for (const auto& group : groups) {
      const std::string group_key = name + " / " + group["description"].get<std::string>();
      if (const auto it = unsupported().find(group_key); it != unsupported().end()) {
        used.insert(group_key);
        if (it->second == Unsupported::refused) {
          EXPECT_THROW(Validator{group["schema"]}, SchemaError) << group_key;
        }
        continue;
      }
      // Held in an optional because construction can throw and the tests below must not run on a
      // schema that was refused.
      std::optional<Validator> validator;
      try {
        validator.emplace(group["schema"]);
      } catch (const SchemaError& e) {
        // A schema the suite expects to load counts as a failure, and the tests in that group are
        // not run.
        ADD_FAILURE() << group_key << ": schema refused: " << e.what();
        continue;
      }
      for (const auto& test : group["tests"]) {
        const std::string test_key = group_key + " / " + test["description"].get<std::string>();
        // Entries naming a single test skip just that test; the rest of the group still runs.
        if (unsupported().count(test_key)) {
          used.insert(test_key);
          continue;
        }
        EXPECT_EQ(validator->is_valid(test["data"]), test["valid"].get<bool>()) << test_key;
        ++checked;
      }
    }
  }
  // Guards against a run in which every case was skipped or refused.
  EXPECT_GT(checked, 0);
  // Any table entry that no group or test matched is reported, so renamed or removed suite cases
  // show up.
  for (const auto& [key, kind] : unsupported()) EXPECT_TRUE(used.count(key)) << "stale entry: " << key;
}

}  // namespace
}  // namespace vexl_model::jsonschema
