/*
 * Tests the Regex wrapper against results recorded from Python's own re module, which are read
 * once from a JSON file, and adds hand-written cases for error messages, groups that did not take
 * part, start positions, filtered finditer, escaping, invalid UTF-8 and runaway backtracking.
 * describe turns a match into the JSON shape the recorded cases use (spans, groups, groupdict),
 * with null for a group that did not take part. Every data-driven test goes through host_cases, so
 * all of them need regex_cases.json under VEXL_SOURCE_DIR or under the working directory.
 */
#include "vexl_text/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vexl_text {
namespace {

using nlohmann::json;

// Expected values written once by regex_cases.py from Python's own re.
const json& host_cases() {
  // A static local is initialised once, on the first call, so every test shares one parsed copy of
  // the file; a missing file is reported by the EXPECT before parsing is attempted.
  static const json data = [] {
    const char* root = std::getenv("VEXL_SOURCE_DIR");
    // With VEXL_SOURCE_DIR unset the path is relative to the working directory, so the tests then
    // only find the file when run from the source root.
    std::ifstream in(std::string(root ? root : ".") + "/support/vexl_text/regex_cases.json");
    EXPECT_TRUE(in) << "regex_cases.json not found; set VEXL_SOURCE_DIR";
    return json::parse(in);
  }();
  return data;
}

// Each letter is ORed in turn, and any letter other than i, m, s or a counts as verbose: "ix"
// gives ignorecase | verbose, and "" gives none.
RegexFlag parse_flags(const std::string& letters) {
  RegexFlag flags = RegexFlag::none;
  for (char c : letters) {
    flags = flags | (c == 'i'   ? RegexFlag::ignorecase
                     : c == 'm' ? RegexFlag::multiline
                     : c == 's' ? RegexFlag::dotall
                     : c == 'a' ? RegexFlag::ascii
                                : RegexFlag::verbose);
  }
  return flags;
}

// JSON null stands for Python's None, a group that did not take part, which must stay distinct
// from an empty match "".
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json describe(const std::optional<Match>& m) {
  if (!m) return nullptr;
  json spans = json::array(), groups = json::array(), dict = json::object();
  // The bound is inclusive because group 0 is the whole match, so a pattern with two groups yields
  // three spans; each step also checks that matched() agrees with group() having a value.
  for (std::size_t g = 0; g <= m->groups(); ++g) {
    spans.push_back({m->start(g), m->end(g)});
    groups.push_back(optional_text(m->group(g)));
    EXPECT_EQ(m->matched(g), m->group(g).has_value());
  }
  for (const auto& [name, text] : m->groupdict()) dict[name] = optional_text(text);
  return {{"spans", spans}, {"groups", groups}, {"groupdict", dict}};
}

json texts(const std::vector<std::optional<std::string>>& parts) {
  json out = json::array();
  for (const auto& p : parts) out.push_back(optional_text(p));
  return out;
}

// Each recorded case is checked against group counts, the name index, search, match, fullmatch,
// finditer, split and sub, all on the same subject.
TEST(PythonRegexSemantics, MatchPythonOnEveryCase) {
  for (const auto& c : host_cases().at("cases")) {
    const std::string subject = c.at("subject");
    SCOPED_TRACE(c.at("pattern").dump() + " on " + c.at("subject").dump());
    const Regex rx(c.at("pattern").get<std::string>(), parse_flags(c.at("flags")));
    EXPECT_EQ(rx.groups(), c.at("groups").get<std::size_t>());
    json index = json::array();
    for (const auto& [name, number] : rx.groupindex()) index.push_back({name, number});
    EXPECT_EQ(index, c.at("groupindex"));
    EXPECT_EQ(describe(rx.search(subject)), c.at("search"));
    // Starts the search three bytes past the end of the subject and compares the result with what
    // Python recorded for the same position.
    EXPECT_EQ(describe(rx.search(subject, subject.size() + 3)), c.at("search_past_end"));
    EXPECT_EQ(describe(rx.match(subject)), c.at("match"));
    EXPECT_EQ(describe(rx.fullmatch(subject)), c.at("fullmatch"));
    json all = json::array();
    for (const auto& m : rx.finditer(subject)) all.push_back(describe(m));
    EXPECT_EQ(all, c.at("finditer"));
    EXPECT_EQ(texts(rx.split(subject)), c.at("split"));
    EXPECT_EQ(texts(rx.split(subject, 1)), c.at("split_max1"));
    // Each sub entry is a triple [template, count, expected], passed as the replacement, the
    // subject and the count.
    for (const auto& s : c.at("sub")) {
      EXPECT_EQ(rx.sub(s.at(0).get<std::string>(), subject, s.at(1).get<std::size_t>()), s.at(2).get<std::string>())
          << "replacement " << s.at(0).dump();
    }
  }
}

// CPython's own regex corpus: where Python refuses a pattern we refuse it, and
// where it compiles the first match is the same.
TEST(PythonRegexSemantics, MatchPythonOnItsOwnCorpus) {
  const auto& rows = host_cases().at("re_tests");
  // Fewer than 300 rows means the corpus did not load as expected, which would let the loop below
  // pass with too little checked.
  ASSERT_GT(rows.size(), 300U);
  for (const auto& row : rows) {
    const std::string pattern = row.at("pattern");
    SCOPED_TRACE(row.at("pattern").dump() + " on " + row.at("subject").dump());
    // Rows Python rejects and rows marked unsupported must both throw at construction; every other
    // row only has its first search compared.
    if (row.contains("error") || row.contains("unsupported")) {
      EXPECT_THROW(Regex{pattern}, RegexError);
      continue;
    }
    const Regex rx(pattern);
    EXPECT_EQ(describe(rx.search(row.at("subject").get<std::string>())), row.at("search"));
  }
}

TEST(RegexErrors, SyntaxPythonRefusesIsRefused) {
  for (const auto& pattern : host_cases().at("errors")) {
    SCOPED_TRACE(pattern.dump());
    EXPECT_THROW(Regex{pattern.get<std::string>()}, RegexError);
  }
}

TEST(RegexErrors, UnsupportedPythonConstructsAreNamedInTheError) {
  for (const auto& row : host_cases().at("unsupported")) {
    SCOPED_TRACE(row.dump());
    try {
      Regex{row.at(0).get<std::string>()};
      ADD_FAILURE() << "compiled";
    } catch (const RegexError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(row.at(1).get<std::string>()));
    }
  }
}

TEST(RegexErrors, MessagesSayWhatAndWhereAsPythonDoes) {
  // Positions in the expected messages count from 0, as Python's do: in "ab{2}{3}" the second
  // repeat is at position 5.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\p{L}", "bad escape \\p at position 1"},
      {"a(?i)b", "global flags not at the start of the expression at position 1"},
      {"(?<=a|bc)", "look-behind requires fixed-width pattern"},
      {"(a\\1)", "cannot refer to an open group at position 2"},
      {"\\400", "octal escape value \\400 outside of range 0-0o377"},
      {"(?<n>a)", "unknown extension ?<n at position 1"},
      {"ab{2}{3}", "multiple repeat at position 5"},
      {"x|^*", "nothing to repeat at position 3"},
  };
  for (const auto& [pattern, message] : cases) {
    try {
      Regex{pattern};
      ADD_FAILURE() << pattern << " compiled";
    } catch (const RegexError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(message));
    }
  }
}

TEST(PythonRegexSemantics, GroupThatDidNotTakePartIsNotAnEmptyGroup) {
  // On empty input the optional sign group takes no part, while the digits group matches the empty
  // string; the test checks that the two cases stay distinct.
  const Regex rx(R"((?P<sign>-)?(?P<digits>\d*))");
  const auto m = rx.fullmatch("");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->matched("sign"));
  EXPECT_EQ(m->group("sign"), std::nullopt);
  EXPECT_EQ(m->start("sign"), -1);
  EXPECT_TRUE(m->matched("digits"));
  EXPECT_EQ(m->group("digits"), "");
  EXPECT_EQ(m->group_or("sign", "+"), "+");
  // group_list leaves out group 0, so it holds only sign and digits.
  EXPECT_THAT(m->group_list(), testing::ElementsAre(std::nullopt, std::optional<std::string>("")));
}

TEST(PythonRegexSemantics, UnknownGroupsRaiseIndexError) {
  const auto m = Regex("(?P<a>x)").search("x");
  ASSERT_TRUE(m);
  EXPECT_THROW((void)m->group(2), vexl_core::IndexError);
  EXPECT_THROW((void)m->group("b"), vexl_core::IndexError);
}

TEST(PythonRegexSemantics, SearchAndMatchHonourTheStartPosition) {
  // In "abab" from position 2, '^' cannot match because it anchors only at the real start, so the
  // alternative b at 3 wins; position 3 in "ab" lies past the end and finds nothing.
  const Regex rx("^b|b");
  EXPECT_EQ(rx.search("abab", 2)->start(), 3);
  EXPECT_FALSE(Regex("^b").search("ab", 1));  // '^' is the real start, as in Python
  EXPECT_EQ(Regex("b").match("ab", 1)->start(), 1);
  EXPECT_FALSE(rx.search("ab", 3));
}

TEST(PythonRegexSemantics, SubWithFunctionSeesEveryMatch) {
  const Regex rx(R"(\d+)");
  const auto doubled = rx.sub([](const Match& m) { return std::to_string(std::stoi(*m.group()) * 2); }, "a1 b22 c");
  EXPECT_EQ(doubled, "a2 b44 c");
}

// A refused match uses up no text: the scan resumes one character after the refused match's start.
// For "aa" in "aaaaa" with 0 refused, the scan resumes at 1 and finds 1, then 3. With 2 refused, 0
// is kept, and the scan then resumes at 3.
TEST(FilteredFinditer, RefusedMatchesLetOverlappingOnesThrough) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::function<bool(const Match&)> accept;
    std::vector<std::ptrdiff_t> starts;
  };
  const auto all = [](const Match&) { return true; };
  const auto not_at = [](std::ptrdiff_t start) { return [start](const Match& m) { return m.start() != start; }; };
  const std::vector<Case> cases = {
      {"aa", "aaaaa", all, {0, 2}},
      {"aa", "aaaaa", not_at(0), {1, 3}},
      {"aa", "aaaaa", not_at(2), {0, 3}},
      {"éé", "ééé", not_at(0), {2}},  // resumes one character, not one byte, later
      {R"(\bab\b)", "ab ab", [](const Match&) { return false; }, {}},
      {"x*", "axb", all, {0, 1, 2, 3}},  // Python's empty-match rule still holds
      {"x*", "axb", not_at(1), {0, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::ptrdiff_t> starts;
    for (const auto& m : Regex(c.pattern).finditer(c.subject, c.accept)) starts.push_back(m.start());
    EXPECT_EQ(starts, c.starts) << c.pattern << " in " << c.subject;
  }
  // The filtered form of finditer still rejects a subject that is not valid UTF-8.
  EXPECT_THROW((void)Regex("a").finditer("a\xff", all), UnicodeError);
}

TEST(PythonRegexSemantics, EscapeMatchesTextLiterally) {
  const std::string text = "1+1=2? (yes) [a-z] {x} $5 ^ | \\ . * # ~ & é\n";
  EXPECT_TRUE(Regex(escape(text)).fullmatch(text));
  EXPECT_TRUE(Regex(escape(text), RegexFlag::verbose).fullmatch(text));
  EXPECT_EQ(escape("a.b-c d#~&é"), "a\\.b\\-c\\ d\\#\\~\\&é");
}

// Each bad pattern must be catchable both as RegexError and as vexl_core::ValueError.
TEST(RegexErrors, BadPatternsAndTemplatesRaiseRegexErrorThatIsAValueError) {
  const char* patterns[] = {"(", "a)", "[a-", "(?P<x>a)(?P<x>b)", "\\q", "a{2,1}", "\\u12", "(?P=missing)"};
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    EXPECT_THROW(Regex{p}, RegexError);
    EXPECT_THROW(Regex{p}, vexl_core::ValueError);
  }
  try {
    Regex("{%s}(");
    FAIL();
  } catch (const RegexError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("'{%s}('"));  // the pattern is quoted as text
  }
  const Regex rx("(a)(?P<n>b)?");
  const char* templates[] = {"\\3", "\\g<3>", "\\g<x>", "\\g<", "\\g<1", "\\g<>", "\\q", "tail\\", "\\477"};
  for (const char* t : templates) {
    SCOPED_TRACE(t);
    EXPECT_THROW(rx.sub(t, "ab"), RegexError);
    // Template errors must be raised even when the subject has no match.
    EXPECT_THROW(rx.sub(t, "no match here"), RegexError);  // checked before matching, as Python does
  }
}

TEST(RegexErrors, InvalidUtf8RaisesUnicodeError) {
  EXPECT_THROW(Regex("a").search("\xff"), UnicodeError);
  EXPECT_THROW(Regex("a").finditer("a\xc3"), UnicodeError);
  EXPECT_THROW(Regex("a").sub("b", "\xed\xa0\x80"), UnicodeError);
  EXPECT_THROW(Regex("\xff"), UnicodeError);
  // Byte 1 lies inside the two-byte é, so the start position itself is rejected.
  EXPECT_THROW(Regex("a").search("\xc3\xa9", 1), UnicodeError);  // inside a character
}

TEST(RegexErrors, RunawayBacktrackingRaisesInsteadOfHanging) {
  // Both patterns backtrack a great deal on a subject that ends in 'b'; the call must raise
  // RegexError rather than run on.
  EXPECT_THROW(Regex("(a+)+$").search(std::string(40, 'a') + "b"), RegexError);
  EXPECT_THROW(Regex("(a|aa)+$").search(std::string(5000, 'a') + "b"), RegexError);
}

// Inputs Python matches in linear time pass, however long.
TEST(PythonRegexSemantics, LongLinearInputsMatch) {
  // The subject is 3,000,000 bytes; each search must reach the terminator at its very end, or the
  // anchor, without raising.
  std::string text;
  for (int k = 0; k < 1'500'000; ++k) text += "ab";
  EXPECT_EQ(Regex("(?:a|b)*c").search(text + "c")->end(), static_cast<std::ptrdiff_t>(text.size() + 1));
  EXPECT_EQ(Regex("(?:ab|cd)*x").search(text + "x")->end(), static_cast<std::ptrdiff_t>(text.size() + 1));
  EXPECT_EQ(Regex("(?i)(?:A|b)+$").search(text)->start(), 0);
}

}  // namespace
}  // namespace vexl_text
