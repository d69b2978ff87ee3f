/*
 * Tests the filter module through its public functions: every operator matched against a fixed
 * chunk, exact ordering of large integers against doubles, AND and OR groups including empty ones,
 * the builders, operator names, JSON round trips and error messages, and agreement between the
 * data model specs and the JSON readers. Most matching cases go through `expect_matches`, which
 * turns each case into one clause. The error tests catch `DataStoreValueError` and search its
 * message for a fragment. They do not compare the whole text.
 */
#include "vexl_datastore/filters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_model/types.hpp"

namespace vexl_datastore {
namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;

// Shared chunk where each field tests one rule: "year" is an integer and "rating" a double,
// "draft" is a boolean so it can be checked against 0, "tags" and "entities" are lists, "source"
// is nested for dotted paths, and "nothing" is an explicit null, which differs from a missing key.
// The content mixes case for TEXT_CONTAINS.
const Chunk kChunk{
    .id = "doc-1",
    .content = "Feed the Sourdough starter daily.",
    .metadata = Json::parse(R"({"lang": "en", "year": 2021, "rating": 4.5, "draft": false,
                                "tags": ["bread", "baking"], "source": {"kind": "blog", "year": 2020},
                                "entities": ["Alice", "Bob"], "nothing": null})"),
};

// One clause and the result it should give. `value` is JSON so one case can hold a number, text,
// list or null.
struct MatchCase {
  std::string key;
  FilterOperator op;
  Json value;
  bool expected;
};

// Builds each clause fresh and calls `filter_matches` without `validate_filter`, so every case
// must already be valid. The message prints key, operator and dumped value because many cases
// share a key.
void expect_matches(const Chunk& chunk, const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    FilterClause clause{.key = c.key, .op = c.op, .value = c.value};
    EXPECT_EQ(filter_matches(clause, chunk), c.expected) << c.key << " " << to_string(c.op) << " " << c.value.dump();
  }
}

TEST(FilterMatches, EvaluatesEveryOperatorOnMetadata) {
  // Less obvious rows: "tags" IN ["baking"] holds because a list value matches when any item is
  // listed. "lang" ANY ["en"] holds for a single text, but "lang" ARRAY_CONTAINS "en" does not.
  // "source.kind.deeper" fails because the path runs into a text. "en" LT "fr" holds by code point
  // order.
  const std::vector<MatchCase> cases = {
      {"lang", FilterOperator::EQ, "en", true},
      {"lang", FilterOperator::EQ, "EN", false},
      {"year", FilterOperator::EQ, 2021.0, true},
      {"draft", FilterOperator::EQ, 0, false},  // a boolean is not a number
      {"draft", FilterOperator::EQ, false, true},
      {"nothing", FilterOperator::EQ, nullptr, true},
      {"lang", FilterOperator::NE, "fr", true},
      {"missing", FilterOperator::NE, "fr", true},
      {"missing", FilterOperator::EQ, "fr", false},
      {"year", FilterOperator::GT, 2020, true},
      {"year", FilterOperator::GT, 2021, false},
      {"year", FilterOperator::GTE, 2021, true},
      {"rating", FilterOperator::LT, 5, true},
      {"rating", FilterOperator::LTE, 4.5, true},
      {"lang", FilterOperator::GT, 1, false},  // a text and a number do not compare
      {"lang", FilterOperator::LT, "fr", true},
      {"source.year", FilterOperator::LT, 2021, true},
      {"source.kind", FilterOperator::EQ, "blog", true},
      {"source.kind.deeper", FilterOperator::EQ, "blog", false},
      {"metadata.entities", FilterOperator::ANY, Json::array({"Bob", "Carol"}), true},
      {"lang", FilterOperator::IN, Json::array({"de", "en"}), true},
      {"lang", FilterOperator::IN, Json::array(), false},
      {"tags", FilterOperator::IN, Json::array({"baking"}), true},
      {"lang", FilterOperator::NIN, Json::array({"de", "en"}), false},
      {"missing", FilterOperator::NIN, Json::array({"x"}), true},
      {"tags", FilterOperator::ARRAY_CONTAINS, "bread", true},
      {"tags", FilterOperator::ARRAY_CONTAINS, "cake", false},
      {"lang", FilterOperator::ARRAY_CONTAINS, "en", false},
      {"tags", FilterOperator::ANY, Json::array({"cake", "bread"}), true},
      {"tags", FilterOperator::ANY, Json::array({"cake"}), false},
      {"lang", FilterOperator::ANY, Json::array({"en"}), true},
      {"tags", FilterOperator::ALL, Json::array({"baking", "bread"}), true},
      {"tags", FilterOperator::ALL, Json::array({"bread", "cake"}), false},
      {"content", FilterOperator::TEXT_CONTAINS, "sourdough STARTER", true},
      {"content", FilterOperator::TEXT_CONTAINS, "sour", true},
      {"content", FilterOperator::TEXT_CONTAINS, "rye", false},
      {"id", FilterOperator::EQ, "doc-1", true},
      {"_id", FilterOperator::IN, Json::array({"doc-1", "doc-2"}), true},
  };
  expect_matches(kChunk, cases);
}

TEST(FilterMatches, Compares64BitIntegersExactlyAndMixedNumbersAsPythonDoes) {
  // 2^53 is the first point where a double cannot hold the next integer, so 2^53 + 1 as a double
  // rounds back to 2^53. Comparing through doubles would make "n" equal "m".
  const std::int64_t two_53 = 9007199254740992LL;
  const Chunk chunk{.id = "c",
                    .metadata = {{"n", two_53},
                                 {"m", two_53 + 1},
                                 {"big", std::numeric_limits<std::uint64_t>::max()},
                                 {"ns", 1700000000123456789LL}}};
  const std::vector<MatchCase> cases = {
      {"n", FilterOperator::GT, two_53 + 1, false},
      {"n", FilterOperator::LT, two_53 + 1, true},
      {"n", FilterOperator::EQ, two_53 + 1, false},
      {"n", FilterOperator::EQ, static_cast<double>(two_53), true},
      {"m", FilterOperator::GT, static_cast<double>(two_53), true},  // 2**53 + 1 > 2.0**53
      {"m", FilterOperator::EQ, static_cast<double>(two_53), false},
      {"m", FilterOperator::IN, Json::array({static_cast<double>(two_53)}), false},
      {"big", FilterOperator::GT, -1, true},
      {"big", FilterOperator::GTE, 18446744073709551616.0, false},
      {"ns", FilterOperator::GT, 1700000000123456788LL, true},
      {"ns", FilterOperator::LTE, 1700000000123456788LL, false},
  };
  expect_matches(chunk, cases);
  EXPECT_EQ(compare_values(two_53, two_53 + 1), -1);
  EXPECT_EQ(compare_values(two_53 + 1, two_53), 1);
  // A boolean and a number are different kinds, so they cannot be ordered at all. The result is
  // not 0.
  EXPECT_EQ(compare_values(true, 1), std::nullopt);
}

TEST(FilterMatches, JoinsGroupsByTheirCondition) {
  FilterClause yes{.key = "lang", .value = "en"};
  FilterClause no{.key = "lang", .value = "fr"};
  EXPECT_TRUE(filter_matches(and_(yes, in_("year", {2020, 2021})), kChunk));
  EXPECT_FALSE(filter_matches(and_(yes, no), kChunk));
  EXPECT_TRUE(filter_matches(or_(no, yes), kChunk));
  // The inner AND fails on `no`, so neither branch of the OR holds.
  EXPECT_FALSE(filter_matches(or_(no, and_(no, yes)), kChunk));
  // An empty AND matches every chunk and an empty OR matches none. These are the usual identity
  // values of the two conditions.
  EXPECT_TRUE(filter_matches(and_(std::vector<Filter>{}), kChunk));
  EXPECT_FALSE(filter_matches(or_(std::vector<Filter>{}), kChunk));
}

TEST(Filters, BuildersKeepTheirArgumentsInOrder) {
  auto clause = any_("metadata.entities", {"Alice"});
  EXPECT_EQ(clause, (FilterClause{.key = "metadata.entities", .op = FilterOperator::ANY, .value = {"Alice"}}));
  auto group = and_(in_("id", {"a"}), clause);
  ASSERT_EQ(group.filters.size(), 2U);
  EXPECT_EQ(group.condition, FilterCondition::AND);
  EXPECT_EQ(std::get<FilterClause>(group.filters[0]).op, FilterOperator::IN);
  EXPECT_EQ(std::get<FilterClause>(group.filters[1]), clause);
}

TEST(Filters, NamesOperatorsInDeclarationOrder) {
  std::vector<std::string> values;
  for (auto op : ALL_FILTER_OPERATORS) values.emplace_back(to_string(op));
  EXPECT_EQ(values, (std::vector<std::string>{"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "array_contains",
                                              "any", "all", "text_contains"}));
  EXPECT_EQ(repr(FilterOperator::ARRAY_CONTAINS), "<FilterOperator.ARRAY_CONTAINS: 'array_contains'>");
  EXPECT_EQ(repr(FilterCondition::OR), "<FilterCondition.OR: 'or'>");
  EXPECT_EQ(filter_operator_from_string("nin"), FilterOperator::NIN);
  // Reading names is case sensitive.
  EXPECT_FALSE(filter_operator_from_string("NIN").has_value());
  // ARRAY_CONTAINS is in this set, but `takes_list_value` leaves it out because it also accepts a
  // single item.
  EXPECT_EQ(ARRAY_FILTER_OPERATORS.size(), 5U);
  EXPECT_TRUE(ARRAY_FILTER_OPERATORS.count(FilterOperator::ALL));
  EXPECT_FALSE(ARRAY_FILTER_OPERATORS.count(FilterOperator::EQ));
}

TEST(FiltersJson, RoundTripsNestedGroupsAndOptions) {
  Filter filter = or_(and_(FilterClause{.key = "a.b", .op = FilterOperator::GTE, .value = 2}, in_("c", {1, "x"})),
                      any_("tags", {"t"}));
  auto json = filter_to_json(filter);
  // `ordered_json` keeps insertion order, so this exact text depends on key order. Clauses write
  // "key", "operator", "value" and groups write "filters", "condition".
  EXPECT_EQ(json.dump(),
            R"({"filters":[{"filters":[{"key":"a.b","operator":"gte","value":2},{"key":"c","operator":"in",)"
            R"("value":[1,"x"]}],"condition":"and"},{"key":"tags","operator":"any","value":["t"]}],)"
            R"("condition":"or"})");
  EXPECT_EQ(filter_from_json(json), filter);

  // A limit of 0 is accepted; only a negative one is refused.
  QueryOptions options{.limit = 0, .order_by = "year", .order_desc = true};
  EXPECT_EQ(Json(options).get<QueryOptions>(), options);
  // A null limit reads as no limit, which gives the default options.
  EXPECT_EQ(Json::parse(R"({"limit": null})").get<QueryOptions>(), QueryOptions{});
  EXPECT_FALSE(optional_filter_from_json(nullptr).has_value());
  EXPECT_FALSE(optional_query_options_from_json(nullptr).has_value());
  // Defaults and unknown keys.
  EXPECT_EQ(filter_from_json(Json::parse(R"({"key": "k", "value": 1, "extra": true})")),
            Filter(FilterClause{.key = "k", .value = 1}));
}

TEST(FiltersJson, RefusesWhatIsNotAFilterWithAClearError) {
  // The second string is searched for anywhere in the message, not only at its start. The last
  // case shows that a bad clause nested in a group is still reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "A filter must be a JSON object"},
      {R"({"value": 1})", "A filter clause needs a text \"key\""},
      {R"({"key": "k"})", "A filter clause needs a \"value\""},
      {R"({"key": "k", "operator": "like", "value": 1})", "Unknown filter operator 'like'"},
      {R"({"key": "k", "operator": "in", "value": 1})", "The value of the 'in' filter on 'k' must be a list"},
      {R"({"key": "", "value": 1})", "A filter clause has an empty key"},
      {R"({"filters": {}})", "A filter group needs a list under \"filters\""},
      {R"({"filters": [], "condition": "xor"})", "Unknown filter condition 'xor'"},
      {R"({"filters": [{"key": "k", "operator": "all", "value": "x"}]})", "must be a list"},
  };
  for (const auto& [text, start] : cases) {
    try {
      filter_from_json(Json::parse(text));
      ADD_FAILURE() << text;
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find(start), std::string::npos) << e.message();
      // Every parse error message here must end with "retry.".
      EXPECT_TRUE(e.message().ends_with("retry.")) << e.message();
    }
  }
  // Text that is not UTF-8 is shown escaped, not passed on to break the message.
  const std::pair<Json, std::string> not_utf8[] = {
      {Json{{"key", "k"}, {"operator", "eq\xff"}, {"value", 1}}, "Unknown filter operator 'eq\\xff'"},
      {Json{{"filters", Json::array()}, {"condition", "and\xc3"}}, "Unknown filter condition 'and\\xc3'"},
  };
  for (const auto& [json, start] : not_utf8) {
    try {
      filter_from_json(json);
      ADD_FAILURE() << start;
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find(start), std::string::npos) << e.message();
    }
  }
  // The limit is reported as given, not as it reads once narrowed.
  const std::pair<const char*, std::string> limits[] = {
      {R"({"limit": 18446744073709551615})", "The result limit 18446744073709551615 is too large"},
      {R"({"limit": 2147483648})", "The result limit 2147483648 is too large"},
      {R"({"limit": -9223372036854775808})", "The result limit -9223372036854775808 is negative"},
      {R"({"limit": -1})", "The result limit -1 is negative"},
  };
  for (const auto& [text, start] : limits) {
    try {
      Json::parse(text).get<QueryOptions>();
      ADD_FAILURE() << text;
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find(start), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(Json::parse(R"({"limit": 2147483647})").get<QueryOptions>().limit, 2147483647);
  // Each of these is refused: a negative or fractional limit, a number for `order_by`, a number
  // for `order_desc`, an empty `order_by`, and an array in place of an object.
  for (const auto* text : {R"({"limit": -1})", R"({"limit": 1.5})", R"({"order_by": 3})", R"({"order_desc": 1})",
                           R"({"order_by": ""})", R"([])"}) {
    EXPECT_THROW(Json::parse(text).get<QueryOptions>(), DataStoreValueError) << text;
  }
}

// The data models accept what the JSON readers accept, fill the same
// defaults, and refuse what they refuse.
TEST(FilterSpecs, AgreeWithTheJsonForms) {
  struct Case {
    Json input;
    bool valid;
  };
  // Valid inputs are compared with a round trip through `filter_from_json` and `filter_to_json`.
  // This checks that the spec fills the same defaults ("operator" becomes "eq", "condition"
  // becomes "and"). Invalid inputs must be refused by both paths.
  const std::vector<Case> cases = {
      {Json::parse(R"({"filters": [{"key": "lang", "value": "en"}]})"), true},
      {Json::parse(R"({"filters": [{"key": "a", "operator": "in", "value": [1]},
                                   {"filters": [{"key": "b", "operator": "text_contains", "value": "x"}],
                                    "condition": "or"}]})"),
       true},
      {Json::parse(R"({"filters": []})"), true},
      {Json::parse(R"({"filters": [{"key": "a", "operator": "like", "value": 1}]})"), false},
      {Json::parse(R"({"filters": [{"key": "a", "value": 1}], "condition": "xor"})"), false},
      {Json::parse(R"({"filters": [{"operator": "eq", "value": 1}]})"), false},
      {Json::parse(R"({"condition": "and"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    if (!c.valid) {
      EXPECT_THROW(QueryFilter::spec().validate(c.input), vexl_model::ValidationError);
      EXPECT_THROW(filter_from_json(c.input), DataStoreValueError);
      continue;
    }
    const Json validated = QueryFilter::spec().validate(c.input);
    EXPECT_EQ(validated, filter_to_json(filter_from_json(c.input)));
  }

  // An empty object takes every default: no limit, no order, ascending.
  EXPECT_EQ(QueryOptions::spec().validate(Json::object()), Json(QueryOptions{}));
  EXPECT_THROW(QueryOptions::spec().validate(Json{{"limit", -1}}), vexl_model::ValidationError);
  EXPECT_EQ(QueryOptions::spec().validate(Json{{"limit", 5}, {"order_by", "date"}}),
            Json(QueryOptions{.limit = 5, .order_by = "date"}));
}

TEST(FilterSpecs, DescribeTheOperatorsAndTheRecursiveGroup) {
  const Json schema = QueryFilter::spec().json_schema();
  // The operator enum lists all 12 operators.
  EXPECT_EQ(schema["$defs"]["FilterOperator"]["enum"].size(), ALL_FILTER_OPERATORS.size());
  EXPECT_EQ(schema["$defs"]["FilterCondition"]["enum"], Json::parse(R"(["and", "or"])"));
  // The group's "filters" items point back to the group's own definition through `$ref`, which is
  // how the schema expresses nesting.
  EXPECT_EQ(schema["$defs"]["QueryFilter"]["properties"]["filters"]["items"]["anyOf"][1],
            Json::parse(R"({"$ref": "#/$defs/QueryFilter"})"));
}

}  // namespace
}  // namespace vexl_datastore
