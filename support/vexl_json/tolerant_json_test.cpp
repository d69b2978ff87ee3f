/*
 * Tests `loads` and `repair` against nlohmann's strict parser, which serves as the reference
 * whenever it accepts a text. Valid text must read exactly as nlohmann reads it, including number
 * types, so the tests compare dumps as well as values. Damaged text must repair to fixed expected
 * values. Unreadable text must raise `JSONDecodeError` with an exact message and byte offset. The
 * nesting limit, blank input, out-of-range numbers, the JSONTestSuite files and thousands of
 * randomly damaged texts are checked the same way, and `strict` is the shared oracle.
 */
#include "vexl_json/tolerant_json.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;
using vexl_json::JSONDecodeError;
using vexl_json::loads;
using vexl_json::repair;

// Builds `depth` opening brackets, closed again when `closed` is set; 1000 levels is the most the
// reader accepts, so 1001 is the smallest failing depth.
std::string nested(std::size_t depth, bool closed) {
  std::string text(depth, '[');
  if (closed) text.append(depth, ']');
  return text;
}

// The strict reading, or nothing when nlohmann refuses the text.
std::optional<ordered_json> strict(const std::string& text) {
  // No callback, and exceptions off: refused text comes back as a discarded value instead of
  // throwing, so the helper can also be used on texts expected to be invalid.
  ordered_json value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The cases cover the integer edges: the largest unsigned and the smallest signed 64-bit values,
// then one step past each, which nlohmann reads as floats, plus duplicate keys and escaped
// surrogate pairs.
TEST(TolerantJson, StrictTextReadsAsNlohmannReadsIt) {
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": [true, false, null], "c": {"d": "e"}})",
      R"([0, -0, 1, -1, 18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809])",
      R"([1.5, -0.0, 1e3, 1E-3, 123456789012345678901234567890])",
      R"({"a": 1, "b": 2, "a": 3})",
      R"("\ud83d\ude00 \u00e9 \u0000 \n")",
      R"(  42  )",
  };
  for (const auto& text : texts) {
    const ordered_json expected = ordered_json::parse(text);
    EXPECT_EQ(loads(text), expected) << text;
    EXPECT_EQ(repair(text), expected) << text;
    // nlohmann compares 1 and 1.0 as equal, so only the dump shows whether an integer came back as
    // a float.
    EXPECT_EQ(repair(text).dump(), expected.dump()) << text;  // same number types
  }
}

TEST(TolerantJson, RepeatedKeysKeepTheFirstPlaceAndTheLastValueInLargeObjects) {
  std::string text = "{";
  // Forty entries over 25 keys: k0 to k14 appear twice (at i and i + 25), so k0 ends as 25 in its
  // first slot, and k15 to k24 once each.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
  // Turns the last trailing comma into the closing brace.
  text.back() = '}';
  const ordered_json expected = ordered_json::parse(text);
  EXPECT_EQ(loads(text), expected);
  EXPECT_EQ(repair(text), expected);
  text.pop_back();  // unclosed: only the repairing reader can read it
  EXPECT_EQ(loads(text), expected);
}

TEST(TolerantJson, RepairsDamagedText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Covers prose and code fences around the value, missing and doubled commas, single quotes, bare
  // keys and words, comments, Python literals, unclosed strings and containers, text after the
  // first value, missing values read as "", loose numbers, bad escapes kept as literal
  // backslashes, and lone surrogates replaced by U+FFFD.
  const std::vector<Case> cases = {
      {"Here is the JSON:\n```json\n{\"a\": 1}\n```\nHope it helps.", R"({"a": 1})"},
      {"```\n[]\n```", "[]"},
      {"[1, 2, 3,]", "[1, 2, 3]"},
      {R"({"a": 1,})", R"({"a": 1})"},
      {"[1,,2,]", "[1, 2]"},
      {"[1 2 3]", "[1, 2, 3]"},
      {R"({"a": 1 "b": 2})", R"({"a": 1, "b": 2})"},
      {R"(["x" "y"])", R"(["x", "y"])"},
      {R"([[1] [2]])", "[[1], [2]]"},
      {"{'a': 'b', 'c': \"it's\"}", R"({"a": "b", "c": "it's"})"},
      {R"(['it\'s'])", R"(["it's"])"},
      {R"({a: 1, b_c: "x", "d": 2})", R"({"a": 1, "b_c": "x", "d": 2})"},
      {"[1, // one\n 2 /* two */, /* three */ 3]", "[1, 2, 3]"},
      {"[1, /* open comment", "[1]"},
      {R"({"t": True, "f": False, "n": None})", R"({"t": true, "f": false, "n": null})"},
      {R"({"a": "unterminated)", R"({"a": "unterminated"})"},
      {R"([1, [2, {"b": [3)", R"([1, [2, {"b": [3]}]])"},
      {R"({"a": [1, 2})", R"({"a": [1, 2]})"},
      {R"([{"a": 1])", R"([{"a": 1}])"},
      {R"({"a": 1} trailing {"b": 2})", R"({"a": 1})"},
      {"[1]]", "[1]"},
      {R"({"a": })", R"({"a": ""})"},
      {R"({"a", "b": 1})", R"({"a": "", "b": 1})"},
      {R"({"a")", R"({"a": ""})"},
      {R"({"status": ok then, "n": 2})", R"({"status": "ok then", "n": 2})"},
      {R"({"when": 2024-01-05})", R"({"when": "2024-01-05"})"},
      {"[+1, .5, 1., 01, -0]", "[1, 0.5, 1.0, 1, 0]"},
      {R"(["a\qb"])", R"(["a\\qb"])"},
      {R"(["\u12"])", R"(["\\u12"])"},
      {"[\"a\nb\tc\"]", R"(["a\nb\tc"])"},
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\udc00x", "\ud800\u0041"])", R"(["\ufffdx", "\ufffdA"])"},
      {R"(["\ud83d\ude00" 1])", R"(["\ud83d\ude00", 1])"},
      {"42 is the answer", "42"},
      {"None", "null"},
      {"True", "true"},
      {"'single'", R"("single")"},
      {"\"open", R"("open")"},
      {R"({"a": 1, "b": 2, "a": 3,})", R"({"a": 3, "b": 2})"},
      {"{[1], \"a\": 1}", R"({"a": 1})"},
      {"// note\n[1]", "[1]"},
      {"\xef\xbb\xbf{\"a\": 1", R"({"a": 1})"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed strictly, so its spacing does not matter.
    const ordered_json expected = ordered_json::parse(c.expected);
    EXPECT_EQ(loads(c.text), expected) << c.text;
    EXPECT_EQ(repair(c.text), expected) << c.text;
  }
}

// Magnitudes past the double range become infinity and those below it become zero; 10000e305 is
// 1e309 once combined, so it also overflows.
TEST(TolerantJson, NumbersBeyondADoubleReadAsInfinityOrZero) {
  const ordered_json value = loads("[1e400, -1e400, 1e-400, 0.0001e-330, 10000e305]");
  ASSERT_EQ(value.size(), 5u);
  EXPECT_TRUE(std::isinf(value[0].get<double>()) && value[0].get<double>() > 0);
  EXPECT_TRUE(std::isinf(value[1].get<double>()) && value[1].get<double>() < 0);
  EXPECT_EQ(value[2].get<double>(), 0.0);
  EXPECT_EQ(value[3].get<double>(), 0.0);
  EXPECT_TRUE(std::isinf(value[4].get<double>()));
  EXPECT_EQ(value.dump(), "[null,null,0.0,0.0,null]");  // still valid JSON
}

TEST(TolerantJson, BlankTextReadsAsTheEmptyString) {
  // Blank or comment-only text reads as the empty string rather than as an error.
  for (const std::string text : {"", " ", "\n\t \r\n", "// only a comment\n"}) {
    EXPECT_EQ(loads(text), ordered_json("")) << text;
  }
}

TEST(TolerantJson, RefusesTextWithoutAReadableValue) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets count bytes from 0. In the last case the five bytes of the key prefix sit at 0 to 4,
  // so the brackets fill offsets 5 to 1004, and the one at 1004 is level 1001 once the object is
  // counted.
  const std::vector<Case> cases = {
      {"no json here", "No JSON value in the text"},
      {"  , ", "No JSON value in the text"},
      {"}", "No JSON value in the text"},
      {"[\"\xff\"]", "Invalid UTF-8 at byte 2"},
      {"prose \xc0\xaf then [1]", "Invalid UTF-8 at byte 6"},      // overlong form
      {"[\"\xed\xa0\x80\"", "Invalid UTF-8 at byte 2"},              // encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", "Invalid UTF-8 at byte 2"},         // above U+10FFFF
      {"[\"\xe2\x82\"]", "Invalid UTF-8 at byte 2"},                 // cut short
      {nested(1001, false), "Nesting deeper than 1000 levels at byte 1000"},
      {nested(1001, true), "Nesting deeper than 1000 levels at byte 1000"},
      {"{\"a\":" + nested(1000, false), "Nesting deeper than 1000 levels at byte 1004"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.text);
      ADD_FAILURE() << "no error for " << c.text.substr(0, 40);
    } catch (const vexl_core::ValueError& e) {
      EXPECT_NE(dynamic_cast<const JSONDecodeError*>(&e), nullptr);
      EXPECT_EQ(e.message(), c.message) << c.text.substr(0, 40);
    }
  }
}

// Exactly 1000 levels are accepted, and an unclosed run is closed, so both dump as 1000 pairs of
// brackets, 2000 characters.
TEST(TolerantJson, ReadsNestingUpToTheLimit) {
  EXPECT_EQ(loads(nested(1000, true)).dump().size(), 2000u);
  EXPECT_EQ(loads(nested(1000, false)).dump().size(), 2000u);
}

// A hundred times the limit: the reader must stop with its own error rather than recurse until the
// stack runs out; the last text alternates objects and arrays.
TEST(TolerantJson, DeepNestingGivesTheErrorNotACrash) {
  for (const std::string& text :
       {nested(100'000, false), nested(100'000, true), std::string(100'000, '{'), [] {
          std::string s;
          for (int i = 0; i < 100'000; ++i) s += "{\"a\":[";
          return s;
        }()}) {
    EXPECT_THROW(loads(text), JSONDecodeError);
    EXPECT_THROW(repair(text), JSONDecodeError);
  }
}

// JSONTestSuite, from the shared outside test data.
std::filesystem::path suite_dir() {
  // Falls back to the current directory when VEXL_SOURCE_DIR is unset; the data sits one level
  // above that root.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / ".." / "shared" / "testdata" / "jsontestsuite" / "test_parsing";
}

// JSONTestSuite names its files with a y_, n_ or i_ prefix, and `kind` picks one group. The
// error_code overload turns a missing directory into an empty list instead of an exception.
std::vector<std::pair<std::string, std::string>> suite_files(char kind) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(suite_dir(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != kind || name[1] != '_') continue;
    // Read in binary so invalid bytes and line endings reach the reader unchanged.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files.emplace_back(name, content.str());
  }
  return files;
}

// When CI is set, missing data fails the test; elsewhere it is skipped. FAIL returns from the test
// body, so the skip is not reached after it.
#define REQUIRE_SUITE()                                                              \
  if (!std::filesystem::exists(suite_dir())) {                                       \
    if (std::getenv("CI")) FAIL() << "missing test data: " << suite_dir();           \
    GTEST_SKIP() << "missing test data: " << suite_dir();                            \
  }

TEST(TolerantJsonSuite, EveryValidFileReadsAsTheStrictParser) {
  REQUIRE_SUITE();
  const auto files = suite_files('y');
  ASSERT_FALSE(files.empty());
  for (const auto& [name, text] : files) {
    const auto expected = strict(text);
    // Every y_ file must be accepted by nlohmann, otherwise it is no reference for this test.
    ASSERT_TRUE(expected) << name;
    EXPECT_EQ(loads(text), *expected) << name;
    EXPECT_EQ(repair(text), *expected) << name;
    EXPECT_EQ(repair(text).dump(), expected->dump()) << name;
  }
}

// n_ and i_ files may either read or throw `JSONDecodeError`; any other exception fails the test.
// Whatever does read must dump as valid JSON and must match nlohmann wherever nlohmann accepts the
// text.
TEST(TolerantJsonSuite, InvalidAndOpenFilesGiveAValueOrTheReadersError) {
  REQUIRE_SUITE();
  auto files = suite_files('n');
  const auto open = suite_files('i');
  files.insert(files.end(), open.begin(), open.end());
  ASSERT_FALSE(files.empty());
  for (const auto& [name, text] : files) {
    try {
      const ordered_json value = loads(text);
      EXPECT_TRUE(ordered_json::accept(value.dump())) << name;
      if (auto expected = strict(text)) {
        EXPECT_EQ(value, *expected) << name;
      }
    } catch (const JSONDecodeError&) {
    }
  }
}

// Bounded random damage to valid texts: every result dumps as valid JSON,
// every failure is the reader's own error, and whatever nlohmann accepts
// reads the same. Runs in the sanitized build too.
TEST(TolerantJson, SurvivesRandomDamage) {
  std::vector<std::string> seeds = {
      R"([{"id": 1, "entity": "Alice", "description": "A \"quoted\" name\n", "score": -1.5e-3}])",
      R"({"a": [true, false, null, {"b": 'c'}], "d": "\ud83d\ude00", /* c */ "e": 12345678901234567890})",
      "Sure:\n```json\n[{'x': 1, y: None,},]\n```",
  };
  // The suite's valid files join the seeds; when the data is missing this adds nothing.
  for (auto& [name, text] : suite_files('y')) seeds.push_back(text);
  // Structural characters, quotes, escapes, comment starters, number characters, literal initials
  // and a few non-ASCII bytes.
  const std::string alphabet = "{}[]:,\"'\\/*\n +-.eE0123456789tfnTFNu\xc3\xa9\xff";
  // A fixed seed keeps every run's 20,000 damaged texts the same, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  // The distribution is inclusive, so `pick(n)` gives 0 to n.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[pick(seeds.size() - 1)];
    // One to five edits per round.
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // `at` can equal the size, an append position; the overwrite in case 0 is the only edit that
      // needs a real character there.
      const std::size_t at = pick(text.size());
      // `pick(4)` gives 0 to 4, so 4 reaches the default branch, which copies up to 8 bytes from a
      // random position into `at`.
      switch (pick(4)) {
        case 0:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size() - 1)];
          break;
        case 1:
          // `erase` clamps the count at the end, so removing up to 4 bytes is fine anywhere.
          text.erase(at, pick(4));
          break;
        case 2:
          text.insert(at, 1, alphabet[pick(alphabet.size() - 1)]);
          break;
        case 3:
          // Cuts the text off at `at`, which is how unclosed values are made.
          text.resize(at);
          break;
        default:
          text.insert(at, text.substr(pick(text.size()), pick(8)));
      }
    }
    try {
      const ordered_json value = loads(text);
      ASSERT_TRUE(ordered_json::accept(value.dump())) << text;
      if (auto expected = strict(text)) {
        ASSERT_EQ(value, *expected) << text;
      }
    } catch (const JSONDecodeError&) {
    }
  }
}

}  // namespace
