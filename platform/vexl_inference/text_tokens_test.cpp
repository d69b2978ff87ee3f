/*
 * A table-driven test of word_tokens. Each case pairs an input with its exact token list, covering
 * empty and blank input, punctuation splits, case, accent and width folding, CJK splitting, Greek
 * and Cyrillic, invalid bytes and an embedded NUL.
 */
#include "vexl_inference/text_tokens.hpp"

#include <gtest/gtest.h>

namespace vexl_inference {
namespace {

TEST(WordTokens, FoldsCaseAccentsAndWidthAndSplitsOnEverythingElse) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  \t\n", {}},
      {"Hello, World!", {"hello", "world"}},
      {"Café CRÈME brûlée", {"cafe", "creme", "brulee"}},
      {"Straße", {"strasse"}},
      {"ＦＵＬＬ width", {"full", "width"}},
      {"don't stop-me_now 42x 3.14", {"don", "t", "stop", "me", "now", "42x", "3", "14"}},
      {"日本語テキスト", {"日", "本", "語", "テ", "キ", "ス", "ト"}},
      {"Ελληνικά Кириллица", {"ελληνικα", "кириллица"}},
      {std::string("bad\xff\xfe" "bytes"), {"bad", "bytes"}},
      {std::string("nul\0sep", 7), {"nul", "sep"}},
  };
  // The input is printed on failure to show which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(word_tokens(c.text), c.tokens) << c.text;
  }
}

}  // namespace
}  // namespace vexl_inference
