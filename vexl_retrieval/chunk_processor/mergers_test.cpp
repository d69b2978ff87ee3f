/*
 * Tests the mergers through worked tables: merge_overlapping_strings with default and custom
 * options, concatenate, pick_first and pick_last, and the helpers get_common_prefix and
 * find_overlap. find_overlap is also checked against a brute-force search on random two-letter
 * strings. Text that is not UTF-8 must surface as RetrievalValueError with the text helpers'
 * UnicodeError as its cause.
 */
#include "vexl_retrieval/chunk_processor/mergers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/errors.hpp"

namespace vexl_retrieval::chunk_processor {
namespace {

using json = nlohmann::ordered_json;
using Values = std::vector<json>;

struct Case {
  Values values;
  std::string expected;
};

// Compares each result with the expected string as JSON; the trace prints the input values as a
// JSON array.
void expect_merges(const Merger& merger, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.values).dump());
    EXPECT_EQ(merger(c.values), json(c.expected));
  }
}

// For {"abc", "cde"} the overlap "c" cuts the first piece to "ab". For x300 twice the
// 200-code-point windows overlap fully, so the first piece keeps 300 - 200 = 100 x's. Overlap is
// checked only between neighbours: in {"AB", "", "B"} the empty middle breaks the AB/B pair.
TEST(MergeOverlappingStrings, WorkedResultsWithTheDefaults) {
  const std::string x300(300, 'x');
  expect_merges(merge_overlapping_strings(),
                {
                    {{}, ""},
                    {{"  abc  "}, "abc"},
                    {{"a\nb"}, "a\nb"},
                    {{"ab", "ab"}, "ab"},
                    {{"x\ny", "x\ny"}, "x\ny"},
                    {{"abc", "cde"}, "ab\ncde"},
                    {{"abcdef", "abc"}, "abcdef\nabc"},
                    {{"abc", "abcdef"}, "abcdef"},
                    {{"Title\nThe cat sat on", "Title\nsat on the mat"}, "Title\nThe cat\nsat on the mat"},
                    {{"a\nb\nc", "a\nb\nd\ne"}, "a\nb\nc\nd\ne"},
                    {{"a\nb\n", "a\nb\nc"}, "a\nb\nc"},
                    {{"one two", "two three", "three four"}, "one\ntwo\nthree four"},
                    {{"AB", "", "B"}, "AB\nB"},
                    {{x300, x300}, std::string(100, 'x') + "\n" + x300},
                });
}

// Non-strings are merged by their Python forms: "True" and "e" overlap in "e", giving "Tru". For
// {"a\nb\r", "a\nb\rc"}, "b\r" is not everyone's last line, so the prefix is "a\n" and the overlap
// "b\r" empties the first piece.
TEST(MergeOverlappingStrings, EdgesOfPrefixOverlapAndValues) {
  expect_merges(merge_overlapping_strings(),
                {
                    // String forms: 'None' overlaps the start of 'None!'.
                    {{nullptr, "None!"}, "None!"},
                    {{1, 12}, "12"},
                    {{true, "e"}, "Tru\ne"},
                    // A bare carriage return ends a prefix line only as everyone's last line.
                    {{"a\nb\r", "a\nb\rc"}, "a\nb\rc"},
                    {{"a\nb\r", "a\nb\r"}, "a\nb"},
                    {{"Title", "Title"}, "Title"},
                    // White space of every kind is stripped from the pieces.
                    {{"\u3000a\u00a0", "\u2028b\t"}, "a\nb"},
                });
}

// With min_overlap 3 and window 2 the border can be at most 2, so nothing is cut. With window 3,
// "abcd" and "bcde" compare "bcd" with "bcd" and keep "a".
TEST(MergeOverlappingStrings, OptionsShapeTheResult) {
  struct OptionsCase {
    MergeOverlappingStringsOptions options;
    Case merge;
  };
  const std::vector<OptionsCase> cases{
      {{.delimiter = " "}, {{"one two", "two three"}, "one two three"}},
      {{.max_window = 0}, {{"abc", "cde"}, "abc\ncde"}},
      {{.max_window = -5}, {{"abc", "cde"}, "abc\ncde"}},
      {{.min_overlap = 3, .max_window = 2}, {{"abcd", "cdef"}, "abcd\ncdef"}},
      {{.min_overlap = 0}, {{"abc", "cde"}, "ab\ncde"}},
      {{.min_overlap = 2}, {{"abc", "cde"}, "abc\ncde"}},
      {{.min_overlap = 2}, {{"abcd", "cdef"}, "ab\ncdef"}},
      {{.max_window = 2}, {{"abcd", "bcde"}, "abcd\nbcde"}},
      {{.max_window = 3}, {{"abcd", "bcde"}, "a\nbcde"}},
      // The window counts code points: 'crème' is 5 of them in 6 bytes.
      {{.max_window = 5}, {{"caf\u00e9 cr\u00e8me", "cr\u00e8me br\u00fbl\u00e9e"}, "caf\u00e9\ncr\u00e8me br\u00fbl\u00e9e"}},
  };
  for (const auto& c : cases) expect_merges(merge_overlapping_strings(c.options), {c.merge});
}

TEST(MergeOverlappingStrings, LeavesItsInputUnchanged) {
  const Values values{"abc", "cde"};
  const Values copy = values;
  merge_overlapping_strings()(values);
  EXPECT_EQ(values, copy);
}

// The overlap search against its definition: the longest k within the windows
// whose last k characters of the first string start the second.
TEST(MergeOverlappingStrings, TextThatIsNotUtf8IsTheCallersValueError) {
  // Each list holds bytes that are not valid UTF-8, in the only value, in a later value, or in
  // both.
  const Merger merger = merge_overlapping_strings();
  for (const Values& values : {Values{"caf\xc3"}, Values{"a", "b\xff"}, Values{"\xe2\x82", "\xe2\x82"}}) {
    try {
      merger(values);
      ADD_FAILURE() << "merged";
    } catch (const RetrievalValueError& e) {
      EXPECT_THAT(e.message(), testing::HasSubstr("not valid UTF-8"));
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), vexl_text::UnicodeError);
    }
  }
}

TEST(FindOverlap, MatchesTheLongestSuffixPrefixWithinTheWindow) {
  // Tries every length from the shorter window down to max(min_overlap, 1), so the first match is
  // the longest. Byte windows equal code-point windows here because the random text is ASCII.
  auto brute = [](const std::string& first, const std::string& second, int min_overlap, int window) {
    std::string a = first.substr(first.size() - std::min<std::size_t>(first.size(), window));
    std::string b = second.substr(0, window);
    for (int k = static_cast<int>(std::min(a.size(), b.size())); k >= std::max(min_overlap, 1); --k) {
      if (a.compare(a.size() - k, k, b, 0, k) == 0) return b.substr(0, k);
    }
    return std::string();
  };
  // Fixed seed, so a failure reproduces. Strings up to 11 characters over two letters overlap
  // often. Windows of 0 to 8 include 0, which must give empty.
  std::mt19937 random(7);
  auto text = [&] {
    std::string s(random() % 12, 'a');
    for (auto& ch : s) ch = static_cast<char>('a' + random() % 2);
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string first = text(), second = text();
    int min_overlap = static_cast<int>(random() % 4), window = static_cast<int>(random() % 9);
    ASSERT_EQ(detail::find_overlap(first, second, min_overlap, window), brute(first, second, min_overlap, window))
        << first << " | " << second << " min " << min_overlap << " window " << window;
  }
}

// "Title" twice gives "" because a lone line without a line feed has no line before it. "a\rb"
// gives "" because "a\r" is neither line-feed-ended nor everyone's last line. An empty string has
// no lines, so nothing is shared.
TEST(GetCommonPrefix, KeepsWholeSharedLines) {
  struct PrefixCase {
    std::vector<std::string> strings;
    std::string expected;
  };
  const std::vector<PrefixCase> cases{
      {{}, ""},
      {{"Title\nBody", "Title\nBody"}, "Title\nBody"},
      {{"Title", "Title"}, ""},
      {{"a\r\nb", "a\r\nc"}, "a\r\n"},
      {{"a\rb", "a\rb"}, ""},
      {{"a\n", "a\n", "a\nb"}, "a\n"},
      {{"a\nb", "a\nb", ""}, ""},
      {{"x\u2028y\n", "x\u2028y\nz"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::get_common_prefix(c.strings), c.expected) << json(c.strings).dump();
}

// Every value appears, even an empty string, so {"a", "", null} yields two adjacent delimiters.
TEST(Concatenate, JoinsTheStringFormsOfAllValues) {
  expect_merges(concatenate(), {
                                   {{}, ""},
                                   {{"a"}, "a"},
                                   {{"a", "b", "c"}, "a-b-c"},
                                   {{1, nullptr}, "1-None"},
                                   {{"a", "", nullptr}, "a--None"},
                                   {{1.5, false}, "1.5-False"},
                               });
  expect_merges(concatenate({.delimiter = ", "}), {{{"x", "y"}, "x, y"}});
}

// The end values come back as they are, so a null first value and an array last value are returned
// as such.
TEST(PickFirstAndLast, ReturnTheEndValuesOrNull) {
  EXPECT_EQ(pick_first({}), json(nullptr));
  EXPECT_EQ(pick_last({}), json(nullptr));
  EXPECT_EQ(pick_first({"a", "b"}), json("a"));
  EXPECT_EQ(pick_last({"a", "b"}), json("b"));
  EXPECT_EQ(pick_first({nullptr, "b"}), json(nullptr));
  EXPECT_EQ(pick_last({json::object(), json::array({1})}), json::array({1}));
}

}  // namespace
}  // namespace vexl_retrieval::chunk_processor
