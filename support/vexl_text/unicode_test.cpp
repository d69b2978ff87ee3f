#include "vexl_text/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_text {
namespace {

// Expected values written once by unicode_cases.py from Python's own str.
const nlohmann::json& unicode_host_cases() {
  static const nlohmann::json data = [] {
    const char* root = std::getenv("VEXL_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/support/vexl_text/unicode_cases.json");
    EXPECT_TRUE(in) << "unicode_cases.json not found; set VEXL_SOURCE_DIR";
    return nlohmann::json::parse(in);
  }();
  return data;
}

std::vector<std::string> strings(const nlohmann::json& j) { return j.get<std::vector<std::string>>(); }

TEST(HostStringRules, MatchPythonOnEveryCase) {
  for (const auto& c : unicode_host_cases().at("cases")) {
    const std::string s = c.at("input");
    SCOPED_TRACE(c.at("input").dump());
    EXPECT_EQ(isspace(s), c.at("isspace").get<bool>());
    EXPECT_EQ(strip(s), c.at("strip").get<std::string>());
    EXPECT_EQ(lstrip(s), c.at("lstrip").get<std::string>());
    EXPECT_EQ(rstrip(s), c.at("rstrip").get<std::string>());
    EXPECT_EQ(lower(s), c.at("lower").get<std::string>());
    EXPECT_EQ(splitlines(s), strings(c.at("splitlines")));
    EXPECT_EQ(splitlines(s, true), strings(c.at("splitlines_keepends")));
    EXPECT_EQ(length(s), c.at("length").get<std::size_t>());
    for (const auto& sl : c.at("slices")) {
      const auto start = sl.at(0).get<std::ptrdiff_t>();
      const auto stop = sl.at(1).is_null() ? std::nullopt : std::optional(sl.at(1).get<std::ptrdiff_t>());
      EXPECT_EQ(slice(s, start, stop), sl.at(2).get<std::string>()) << "slice " << sl.dump();
    }
  }
}

std::vector<std::pair<char32_t, char32_t>> code_ranges(const char* key) {
  return unicode_host_cases().at(key).get<std::vector<std::pair<char32_t, char32_t>>>();
}

bool in_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// Which letters count as cased or case-ignorable around a capital sigma
// (U+00AA, U+00BA, U+1F130.. count as cased, as in Python).
TEST(HostStringRules, FinalSigmaSeesCasedLettersAsPythonDoesOverAllCodePoints) {
  const auto after = code_ranges("final_sigma_after");
  const auto before = code_ranges("sigma_not_final_before");
  std::size_t checked = 0;
  for (const auto& [first, last] : code_ranges("assigned")) {
    for (char32_t c = first; c <= last; ++c) {
      if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) continue;
      const std::string ch = encode(std::u32string(1, c));
      EXPECT_EQ(lower(ch + "\u03a3").ends_with("\u03c2"), in_ranges(after, c)) << "U+" << std::hex << +c;
      EXPECT_EQ(lower("A\u03a3" + ch).substr(1, 2) == "\u03c3", in_ranges(before, c)) << "U+" << std::hex << +c;
      ++checked;
    }
  }
  EXPECT_GT(checked, 140000U);
}

TEST(HostStringRules, WhiteSpaceIsExactlyPythonsSetOverAllCodePoints) {
  const auto listed = unicode_host_cases().at("space_code_points").get<std::set<char32_t>>();
  ASSERT_EQ(listed.size(), 29u);
  std::set<char32_t> ours;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isspace(c)) ours.insert(c);
  }
  EXPECT_EQ(ours, listed);
  EXPECT_FALSE(isspace(U'\u200B'));
  EXPECT_FALSE(isspace(U'\uFEFF'));
}

TEST(HostStringRules, LowerMatchesPythonForEveryCasedPlane) {
  // One call over every code point of the planes that hold cased letters
  // (0 and 1), each followed by a space so that no letter is another's casing
  // context (a lone capital sigma lowers to U+03C3).
  std::unordered_map<char32_t, std::u32string> map;
  for (const auto& [key, value] : unicode_host_cases().at("lower_map").items()) {
    map.emplace(static_cast<char32_t>(std::stoul(key)), decode(value.get<std::string>()));
  }
  std::u32string all, expected;
  for (char32_t c = 0; c <= 0x1FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    all += c;
    all += U' ';
    const auto it = map.find(c);
    if (it != map.end()) {
      expected += it->second;
    } else {
      expected += c;
    }
    expected += U' ';
  }
  const std::u32string actual = decode(lower(encode(all)));
  if (actual != expected) {
    // Name the first code point that differs rather than dumping megabytes.
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    FAIL() << "lower differs at index " << i << ": got U+" << std::hex
           << (i < actual.size() ? static_cast<std::uint32_t>(actual[i]) : 0u) << ", want U+"
           << (i < expected.size() ? static_cast<std::uint32_t>(expected[i]) : 0u);
  }
}

TEST(Utf8Checks, InvalidTextRaisesUnicodeErrorThatIsAValueError) {
  const std::string cases[] = {
      "\xff",              // never a UTF-8 byte
      "abc\x80",           // lone continuation byte
      "\xc3",              // truncated sequence
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // encoded surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe2\x82",          // truncated euro sign
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_THROW(strip(s), UnicodeError);
    EXPECT_THROW(length(s), vexl_core::ValueError);
    EXPECT_THROW(decode(s), UnicodeError);
    EXPECT_THROW(splitlines(s), UnicodeError);
    EXPECT_THROW(isspace(s), UnicodeError);
    char32_t cp = U'?';
    std::size_t bad = 0;
    while (bad < s.size() && static_cast<unsigned char>(s[bad]) < 0x80) ++bad;
    EXPECT_EQ(decode_utf8(s, bad, cp), 0U);
    EXPECT_EQ(cp, U'?');  // left alone on failure
  }
  // Trimming must not stop before a bad byte further in.
  EXPECT_THROW(strip("  a\xff  "), UnicodeError);
  EXPECT_THROW(rstrip("\xff  "), UnicodeError);
}

TEST(StripLenient, TrimsWellFormedSpaceAndKeepsEveryOtherByte) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {" \u3000a b\u00a0\n", "a b"},
      {"  SELECT '\xff'  ", "SELECT '\xff'"},
      {"\xff \xff", "\xff \xff"},
      {" \xe2\x82 ", "\xe2\x82"},             // cut inside a character
      {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},  // stray continuation bytes
      {"\xe3\x80\x80\xff\xe3\x80\x80", "\xff"},  // U+3000 around a bad byte
      {"\x80\xe3\x80\x80", "\x80"},
      {"\xed\xa0\x80 x", "\xed\xa0\x80 x"},    // an encoded surrogate is no space
      {"\xc2 \xa0", "\xc2 \xa0"},               // U+00A0 split by a space is not U+00A0
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_lenient(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Checks, EncodeRefusesSurrogatesAndOutOfRange) {
  EXPECT_THROW(encode(std::u32string(1, char32_t{0xD800})), UnicodeError);
  EXPECT_THROW(encode(std::u32string(1, char32_t{0x110000})), UnicodeError);
  const std::u32string text = U"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(decode(encode(text)), text);
  EXPECT_EQ(encode(text), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Utf8Checks, DecodeUtf8GivesEachCodePointAndItsLength) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf";
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {U'\u00e9', 2}, {U'\u20ac', 3}, {U'\U0001F600', 4}, {U'\U0010FFFF', 4}};
  std::size_t pos = 0;
  for (const auto& [want, len] : expected) {
    char32_t cp = 0;
    ASSERT_EQ(decode_utf8(text, pos, cp), len);
    EXPECT_EQ(cp, want);
    pos += len;
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace vexl_text
