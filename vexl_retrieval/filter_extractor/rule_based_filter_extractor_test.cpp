/*
 * Tests RuleBasedFilterExtractor in the order its work happens: checks of its rules against an
 * optional MetadataCatalog at construction, choosing the query text from a match or a callable,
 * resolving each field rule to a typed clause, building the flat AND filter, and producing options
 * and retriever params. The helpers run what extract returns through vexl_testing::run and turn a
 * thrown vexl_core::Error into its message, so tables of cases can compare plain strings.
 * run_field_cases builds a one-rule extractor per case, optionally with a catalog holding only
 * that case's descriptor, then checks the refusal, the missing clause, or the clause's value, JSON
 * type and operator.
 */
#include "vexl_retrieval/filter_extractor/rule_based_filter_extractor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::filter_extractor {
namespace {

using vexl_datastore::FilterClause;
using vexl_datastore::FilterOperator;
using vexl_datastore::QueryFilter;
using vexl_datastore::QueryOptions;
using vexl_model::TypeSpec;
using vexl_text::Regex;
using vexl_text::RegexFlag;

// The FieldDescriptor constructor probes whether the type can be written as JSON Schema, so a type
// that cannot be expressed throws here, before any extractor is built.
FieldDescriptor field_of(std::string name, TypeSpec type, FieldDescriptorOptions options = {}) {
  return FieldDescriptor(std::move(name), std::move(type), std::move(options));
}

FilterExtractionResult extract(RuleBasedFilterExtractor& extractor, const std::string& query) {
  return vexl_testing::run(extractor.extract(query));
}

// Returns the message of a vexl_core::Error thrown by fn, or the sentinel "<no error>" when fn
// returns normally. Exceptions of any other type pass through and fail the test instead of being
// compared.
template <class Fn>
std::string message_of(Fn fn) {
  try {
    fn();
  } catch (const vexl_core::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// ---- construction ------------------------------------------------------------------

TEST(RuleBasedFilterExtractor, ChecksRulesAgainstTheCatalogAtConstruction) {
  // year gets every operator because its options leave allowed_operators unset, while dept accepts
  // only EQ, so IN on dept trips the operator check.
  const MetadataCatalog two{.fields = {field_of("year", TypeSpec::integer()),
                                       field_of("dept", TypeSpec::str(), {.allowed_operators = std::vector{FilterOperator::EQ}})}};
  struct Case {
    const char* label;
    RuleBasedFilterConfig rules;
    std::optional<MetadataCatalog> catalog;
    std::string message;  // empty: accepted
  };
  // The valid keys appear sorted ('dept' before 'year') whatever the catalog order. The last case
  // shows that the operator check only runs when a catalog is given.
  const std::vector<Case> cases = {
      {"no rules", {}, std::nullopt, ""},
      {"no filter rules with a catalog", {.query_filter = {}}, two, ""},
      {"empty catalog", {.query_filter = {{"year", {R"(\d+)", FilterOperator::EQ}}}}, MetadataCatalog{},
       "query_filter key 'year' is not in metadata_catalog; valid keys: []. Use one of the valid keys and retry."},
      {"unknown key", {.query_filter = {{"zone", {"z", FilterOperator::EQ}}}}, two,
       "query_filter key 'zone' is not in metadata_catalog; valid keys: ['dept', 'year']. Use one of the valid keys "
       "and retry."},
      {"operator outside the field's list", {.query_filter = {{"dept", {"d", FilterOperator::IN}}}}, two,
       "field 'dept': operator <FilterOperator.IN: 'in'> is not in allowed_operators [<FilterOperator.EQ: 'eq'>]. "
       "Use one of the allowed operators and retry."},
      {"the same operator without a catalog", {.query_filter = {{"dept", {"d", FilterOperator::IN}}}}, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Building a temporary is the whole check, so any error here must come from the constructor
    // itself.
    EXPECT_EQ(message_of([&] { RuleBasedFilterExtractor(c.rules, c.catalog); }),
              c.message.empty() ? "<no error>" : c.message);
  }
}

TEST(RuleBasedFilterExtractor, RefusesABadPatternWithTheRegexError) {
  // A pattern given as a string is compiled at construction, and the compile error escapes as the
  // regex library's own RegexError.
  EXPECT_THROW(RuleBasedFilterExtractor({.query = std::string("(unclosed")}), vexl_text::RegexError);
  // The key check comes before the key's own pattern.
  const MetadataCatalog catalog{.fields = {field_of("a", TypeSpec::str())}};
  EXPECT_THROW(RuleBasedFilterExtractor({.query_filter = {{"b", {"(", FilterOperator::EQ}}}}, catalog),
               RetrievalValueError);
  // Rules are checked one at a time in configuration order, so the bad pattern under the known key
  // 'a' fails before unknown key 'b' is ever looked up.
  EXPECT_THROW(RuleBasedFilterExtractor({.query_filter = {{"a", {"(", FilterOperator::EQ}},
                                                          {"b", {"x", FilterOperator::EQ}}}},
                                        catalog),
               vexl_text::RegexError);
}

TEST(RuleBasedFilterExtractor, CompiledPatternsKeepTheirFlags) {
  // A prebuilt Regex keeps its ignorecase flag. The same text given as a string compiles without
  // flags, so "LANG=en" does not match it and yields no clause.
  RuleBasedFilterExtractor compiled({.query_filter = {{"lang", {Regex("lang=(\\w+)", RegexFlag::ignorecase),
                                                                FilterOperator::EQ}}}});
  RuleBasedFilterExtractor from_string({.query_filter = {{"lang", {"lang=(\\w+)", FilterOperator::EQ}}}});
  EXPECT_EQ(extract(compiled, "LANG=en").query_filter, vexl_datastore::and_(std::vector<vexl_datastore::Filter>{
                                                            FilterClause{.key = "lang", .value = "en"}}));
  EXPECT_EQ(extract(from_string, "LANG=en").query_filter, std::nullopt);
}

TEST(RuleBasedFilterExtractor, NeverCallsACallableAtConstruction) {
  int calls = 0;
  // Each callable bumps the shared counter with the comma operator and then returns its value. The
  // counter stays at 0 after construction and reaches 3 after one extract, so each of the three
  // rules ran once, and only at extraction.
  RuleBasedFilterExtractor extractor({.query = QueryRuleFn([&](const std::string& s) { return ++calls, s; }),
                                      .query_filter = {{"k", {FieldRuleFn([&](const std::string&) {
                                                                return ++calls, std::optional<Json>();
                                                              }),
                                                              FilterOperator::EQ}}},
                                      .query_options = [&](const std::string&) { return ++calls, QueryOptions{}; }});
  EXPECT_EQ(calls, 0);
  extract(extractor, "q");
  EXPECT_EQ(calls, 3);
}

TEST(RuleBasedFilterExtractor, TheLaterOfTwoSameNamedFieldsWins) {
  // Two descriptors share the name "n". The later, integer-typed one governs, so the extracted
  // text "42" becomes the integer 42.
  const MetadataCatalog catalog{.fields = {field_of("n", TypeSpec::str()), field_of("n", TypeSpec::integer())}};
  RuleBasedFilterExtractor extractor({.query_filter = {{"n", {R"(n=(\S+))", FilterOperator::EQ}}}}, catalog);
  EXPECT_EQ(std::get<FilterClause>(extract(extractor, "n=42").query_filter->filters[0]).value, 42);
}

// ---- extraction --------------------------------------------------------------------

// The selection cases of vexl_text's fixture hold what the host's `re`
// selects for each pattern.
TEST(RuleBasedFilterExtractor, SelectsTheGroupTheHostWould) {
  // The fixture path comes from VEXL_SOURCE_DIR and falls back to the current directory, so the
  // test only works from the source root unless that variable is set.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/support/vexl_text/regex_cases.json");
  ASSERT_TRUE(in) << "regex_cases.json not found; set VEXL_SOURCE_DIR";
  const auto cases = nlohmann::json::parse(in).at("selection");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string pattern = c["pattern"];
    const std::string subject = c["subject"];
    SCOPED_TRACE(pattern + " on " + subject);
    const Regex regex(pattern);
    const auto match = regex.search(subject);
    ASSERT_EQ(match.has_value(), c["match"].get<bool>());
    if (!match) continue;
    // This calls the static group-selection step directly on a match made here, so it is compared
    // with the fixture without building an extractor.
    const auto selected = RuleBasedFilterExtractor::_extract_from_match(regex, *match);
    // The fixture's "selected" is null when no text is chosen, and that maps to an empty optional.
    EXPECT_EQ(selected ? Json(*selected) : Json(nullptr), Json(c["selected"]));
  }
}

TEST(RuleBasedFilterExtractor, SelectsTheQueryGroup) {
  struct Case {
    const char* pattern;
    const char* input;
    const char* expected;  // nullptr: the no-match error
  };
  // Taken together, the rows show these rules: a group named value wins over earlier groups,
  // otherwise the first group is used, and a pattern without groups gives the whole match. A value
  // group that did not take part in the match, or an alternation whose first group is empty, is
  // reported as no match. The result is trimmed, so "  padded  " comes back as "padded".
  const Case cases[] = {
      {R"((?P<value>.+))", "  padded  ", "padded"},
      {R"(find (\w+) in (\w+))", "find shoes in red", "shoes"},
      {R"((\w+) (?P<value>\w+))", "red shoes", "shoes"},
      {R"(shoes)", "red shoes", "shoes"},
      {R"(shoes( now)?)", "red shoes", "shoes"},
      {R"(x(?P<value>y)?)", "x", nullptr},
      {R"((a)|(b))", "b", nullptr},
      {R"(zzz)", "red shoes", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    RuleBasedFilterExtractor extractor({.query = std::string(c.pattern)});
    if (c.expected) {
      EXPECT_EQ(extract(extractor, c.input).query, c.expected);
    } else {
      EXPECT_EQ(message_of([&] { extract(extractor, c.input); }),
                "query rule produced no match for input: " + vexl_model::py_repr(c.input) +
                    ". Adjust the rule pattern or the input and retry.");
    }
  }
  // With no query rule the whole input is used, trimmed of spaces and the newline.
  RuleBasedFilterExtractor none({});
  EXPECT_EQ(extract(none, "  red shoes \n").query, "red shoes");
  // The callable's " \t" is trimmed to nothing, which gives the empty-string error, not the
  // no-match one.
  RuleBasedFilterExtractor blank({.query = QueryRuleFn([](const std::string&) { return std::string(" \t"); })});
  EXPECT_EQ(message_of([&] { extract(blank, " q "); }),
            "query rule extracted empty string from input: ' q '. Adjust the rule pattern or the input and retry.");
  // A callable returning nullopt is reported exactly like a pattern that failed to match.
  RuleBasedFilterExtractor nothing({.query = QueryRuleFn([](const std::string&) { return std::nullopt; })});
  EXPECT_EQ(message_of([&] { extract(nothing, "q"); }),
            "query rule produced no match for input: 'q'. Adjust the rule pattern or the input and retry.");
}

// One row of a field table. A null expected and an empty message together mean the rule must
// produce no clause.
struct FieldCase {
  const char* label;
  FieldDescriptor descriptor;
  FieldExtractionRule rule;
  std::string input;
  Json expected;        // the clause value; null: no clause
  std::string message;  // when refused
  bool caused = false;  // whether the error carries the validation error
};

// With with_catalog false no descriptor is known, so values skip coercion and allowed-value
// checks.
void run_field_cases(const std::vector<FieldCase>& cases, bool with_catalog = true) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<MetadataCatalog> catalog;
    if (with_catalog) catalog = MetadataCatalog{.fields = {c.descriptor}};
    RuleBasedFilterExtractor extractor({.query_filter = {{c.descriptor.name, c.rule}}}, catalog);
    if (!c.message.empty()) {
      try {
        extract(extractor, c.input);
        ADD_FAILURE() << "accepted";
      } catch (const RetrievalValueError& e) {
        EXPECT_EQ(e.message(), c.message);
        // Only coercion failures keep the underlying model error as their cause; allowed-value
        // refusals carry none.
        EXPECT_EQ(e.cause() != nullptr, c.caused);
        if (c.caused) {
          EXPECT_THROW(std::rethrow_exception(e.cause()), vexl_model::ValidationError);
        }
      }
      continue;
    }
    const auto result = extract(extractor, c.input);
    if (c.expected.is_null()) {
      EXPECT_EQ(result.query_filter, std::nullopt);
      continue;
    }
    ASSERT_TRUE(result.query_filter);
    // Each extractor has a single rule, so the first clause of the AND group is the only one.
    const auto& clause = std::get<FilterClause>(result.query_filter->filters.at(0));
    EXPECT_EQ(clause.value, c.expected);
    // The JSON type is compared separately so that, for example, an integer 3 returned for a float
    // field can be told apart from 3.0.
    EXPECT_EQ(clause.value.type(), c.expected.type());
    EXPECT_EQ(clause.op, c.rule.op);
  }
}

// Ignores the input and returns a fixed value, so a case can feed lists, numbers or null that a
// regex group cannot produce.
FieldRuleFn returns(Json value) {
  return [value](const std::string&) { return std::optional<Json>(value); };
}

TEST(RuleBasedFilterExtractor, ResolvesValuesAgainstTheCatalog) {
  const auto EQ = FilterOperator::EQ;
  const auto IN = FilterOperator::IN;
  const FieldDescriptor flag = field_of("flag", TypeSpec::boolean());
  const FieldDescriptor n = field_of("n", TypeSpec::integer());
  const FieldDescriptor x = field_of("x", TypeSpec::number());
  const FieldDescriptor dept = field_of("dept", TypeSpec::str(), {.allowed_values = std::vector<Json>{"InfoSec", "HR"}});
  const FieldDescriptor name = field_of("name", TypeSpec::str());
  const std::string bool_fail = " cannot be coerced to <class 'bool'>. Provide a value of the expected type and retry.";
  // Worked outcomes: "Yes", "NO" and "1" coerce to bool, but the callable's " yes" is not trimmed
  // and fails. A callable's integer 3 stays an integer for a float field. IN wraps a single match
  // into a one-element list. List elements are coerced and checked one by one. A group of spaces
  // keeps "", and no match, a null return or an unmatched value group give no clause.
  run_field_cases({
      {"Yes", flag, {R"(flag=(\S+))", EQ}, "flag=Yes", true, ""},
      {"NO", flag, {R"(flag=(\S+))", EQ}, "flag=NO", false, ""},
      {"1", flag, {R"(flag=(\S+))", EQ}, "flag=1", true, ""},
      {"y", flag, {R"(flag=(\S+))", EQ}, "flag=y", nullptr, "field 'flag': extracted value 'y'" + bool_fail},
      {"callable ' yes'", flag, {returns(" yes"), EQ}, "q", nullptr,
       "field 'flag': extracted value ' yes'" + bool_fail},
      {"42", n, {R"(n=(\S+))", EQ}, "n=42", 42, ""},
      {"4x", n, {R"(n=(\S+))", EQ}, "n=4x", nullptr,
       "field 'n': extracted value '4x' cannot be coerced to <class 'int'>. Provide a value of the expected type and "
       "retry.",
       true},
      {"a callable's 3 for a float", x, {returns(3), EQ}, "q", 3, ""},
      {"a callable's text for an int", n, {returns(Json::array({1})), EQ}, "q", nullptr,
       "field 'n': callable returned [1], expected <class 'int'>. Provide a value of the expected type and retry.",
       true},
      {"allowed", dept, {R"(dept=(\S+))", EQ}, "dept=InfoSec", "InfoSec", ""},
      {"not allowed", dept, {R"(dept=(\S+))", EQ}, "dept=Sales", nullptr,
       "field 'dept': extracted value 'Sales' is not in allowed_values ['InfoSec', 'HR']. Use one of the allowed "
       "values and retry."},
      {"collection of one", dept, {R"(dept=(\S+))", IN}, "dept=InfoSec", Json::array({"InfoSec"}), ""},
      {"collection converted", n, {returns(Json::array({"1", "2"})), IN}, "q", Json::array({1, 2}), ""},
      {"collection element refused", n, {returns(Json::array({"1", "b"})), IN}, "q", nullptr,
       "field 'n': list element 'b' cannot be coerced to <class 'int'>. Provide a value of the expected type and "
       "retry.",
       true},
      {"collection element not allowed", dept, {returns(Json::array({"HR", "Ops"})), IN}, "q", nullptr,
       "field 'dept': list element 'Ops' is not in allowed_values ['InfoSec', 'HR']. Use only allowed values and "
       "retry."},
      {"empty collection", n, {returns(Json::array()), IN}, "q", Json::array(), ""},
      {"whitespace-only value", name, {R"(name=( *)$)", EQ}, "name=   ", "", ""},
      {"no match", name, {R"(name=(\w+))", EQ}, "nothing", nullptr, ""},
      {"callable null", name, {returns(nullptr), EQ}, "q", nullptr, ""},
      {"optional value group", name, {R"(name(?P<value>=\w+)?)", EQ}, "name", nullptr, ""},
  });
}

TEST(RuleBasedFilterExtractor, ListFieldsResolvePerElement) {
  const FieldDescriptor tags = field_of("tags", TypeSpec::list(TypeSpec::str()));
  // For a list-typed field, each element is checked against the element type and allowed_values,
  // not the list as a whole.
  const FieldDescriptor years = field_of("years", TypeSpec::list(TypeSpec::integer()),
                                      {.allowed_values = std::vector<Json>{2020, 2021}});
  // A single match under ARRAY_CONTAINS becomes a one-element list, and the text "2020" is coerced
  // to the integer 2020 like the integer 2021 beside it.
  run_field_cases({
      {"one tag", tags, {R"(tag:(\w+))", FilterOperator::ARRAY_CONTAINS}, "tag:bread", Json::array({"bread"}), ""},
      {"years converted", years, {returns(Json::array({"2020", 2021})), FilterOperator::ANY}, "q",
       Json::array({2020, 2021}), ""},
      {"a year not allowed", years, {returns(Json::array({2022})), FilterOperator::ANY}, "q", nullptr,
       "field 'years': list element 2022 is not in allowed_values [2020, 2021]. Use only allowed values and retry."},
      {"a bad year", years, {R"(year:(\w+))", FilterOperator::ANY}, "year:x", nullptr,
       "field 'years': list element 'x' cannot be coerced to <class 'int'>. Provide a value of the expected type and "
       "retry.",
       true},
  });
}

// Without a catalog a value goes into its clause as extracted, even for a
// collection operator; the data store refuses that clause when it searches.
TEST(RuleBasedFilterExtractor, WithoutACatalogValuesStayAsExtracted) {
  const FieldDescriptor dept = field_of("dept", TypeSpec::str());
  // Without a catalog, "42" stays text, and IN keeps the single string rather than a list.
  run_field_cases({{"collection string", dept, {R"(dept=(\S+))", FilterOperator::IN}, "dept=InfoSec", "InfoSec", ""},
                   {"number text", dept, {R"(dept=(\S+))", FilterOperator::EQ}, "dept=42", "42", ""}},
                  /*with_catalog=*/false);

  RuleBasedFilterExtractor extractor({.query_filter = {{"dept", {R"(dept=(\S+))", FilterOperator::IN}}}});
  const auto result = extract(extractor, "dept=InfoSec");
  // The raw result is rejected by the store's validation because IN here holds one string, not a
  // list.
  EXPECT_THROW(vexl_datastore::validate_filter(*result.query_filter), vexl_datastore::DataStoreValueError);
  // Read back, the single value is the one-element list the stores take.
  const auto read_back = FilterExtractionResult::from_json(result.to_json());
  EXPECT_EQ(read_back.query_filter, vexl_datastore::and_({vexl_datastore::in_("dept", Json::array({"InfoSec"}))}));
  // After the round trip the filter passes the store's validation with no error.
  vexl_datastore::validate_filter(*read_back.query_filter);
}

TEST(RuleBasedFilterExtractor, BuildsOneFlatAndGroupInConfigurationOrder) {
  // The "missing" rule never matches and is dropped. The clauses follow the rule order b then a,
  // not the order the keys appear in the input.
  RuleBasedFilterExtractor extractor({.query_filter = {{"b", {R"(b=(\w+))", FilterOperator::EQ}},
                                                       {"missing", {R"(zzz)", FilterOperator::EQ}},
                                                       {"a", {R"(a=(\w+))", FilterOperator::NE}}}});
  const auto result = extract(extractor, "a=1 b=2");
  EXPECT_EQ(result.query_filter,
            (QueryFilter{.filters = {FilterClause{.key = "b", .value = "2"},
                                     FilterClause{.key = "a", .op = FilterOperator::NE, .value = "1"}}}));
  // No query rule is configured, so the query is the trimmed input unchanged.
  EXPECT_EQ(result.query, "a=1 b=2");
}

TEST(RuleBasedFilterExtractor, TakesOptionsFromTheOptionsRule) {
  std::vector<std::string> seen;
  // The options rule receives the raw input, spaces included, as the recorded " top 3 " shows.
  RuleBasedFilterExtractor with({.query_options = [&](const std::string& input) {
    seen.push_back(input);
    return QueryOptions{.limit = 3};
  }});
  EXPECT_EQ(extract(with, " top 3 ").query_options, QueryOptions{.limit = 3});
  EXPECT_EQ(seen, std::vector<std::string>{" top 3 "});

  RuleBasedFilterExtractor without({});
  EXPECT_EQ(extract(without, "q").query_options, QueryOptions{});

  // Returning nullopt from the options rule raises a RetrievalTypeError, not the value error used
  // for other rules.
  RuleBasedFilterExtractor refusing({.query_options = [](const std::string&) { return std::nullopt; }});
  try {
    extract(refusing, "q");
    ADD_FAILURE() << "accepted";
  } catch (const RetrievalTypeError& e) {
    EXPECT_EQ(e.message(),
              "The query_options callable returned an unsupported value. Return valid query options and retry.");
  }
}

TEST(RuleBasedFilterExtractor, MakesFreshRetrieverParamsOfTheConfiguredKind) {
  // Each extract returns freshly built default params of the configured kind, and passing a
  // message history leaves the result unchanged.
  RuleBasedFilterExtractor typed({}, std::nullopt, RetrieverKind::hybrid);
  const auto first = extract(typed, "q");
  EXPECT_EQ(first.retriever_params, RetrieverParams(HybridRetrieverParams{}));
  EXPECT_EQ(extract(typed, "q").retriever_params, first.retriever_params);
  RuleBasedFilterExtractor untyped({});
  EXPECT_EQ(extract(untyped, "q").retriever_params, std::nullopt);
  const std::vector<vexl_inference::Message> history = {vexl_inference::Message::user("hi")};
  EXPECT_EQ(vexl_testing::run(typed.extract("q", history)), first);
}

TEST(RuleBasedFilterExtractor, LetsRuleErrorsThroughUnchanged) {
  // An exception from a rule callable reaches the caller as its own type rather than being wrapped
  // in RetrievalValueError.
  RuleBasedFilterExtractor failing(
      {.query_filter = {{"k", {FieldRuleFn([](const std::string&) -> std::optional<Json> {
                                  throw std::out_of_range("rule failed");
                                }),
                                FilterOperator::EQ}}}});
  EXPECT_THROW(extract(failing, "q"), std::out_of_range);
}

TEST(RuleBasedFilterExtractor, ABacktrackingPatternFailsInsteadOfHanging) {
  // The nested quantifier meets 40 'a's followed by 'b', and the search raises RegexError instead
  // of running on.
  RuleBasedFilterExtractor extractor({.query_filter = {{"k", {R"((a+)+$)", FilterOperator::EQ}}}});
  EXPECT_THROW(extract(extractor, std::string(40, 'a') + "b"), vexl_text::RegexError);
}

}  // namespace
}  // namespace vexl_retrieval::filter_extractor
