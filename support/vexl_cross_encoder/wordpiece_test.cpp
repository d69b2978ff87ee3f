/*
 * Tests `WordPieceTokenizer` with a small vocabulary in which each token's id is its position in
 * the list. The first test covers basic tokenisation, greedy piece matching and the case and
 * accent options. The second covers pair framing and truncation, including the error when the
 * budget is too small. The third compares against ids recorded in the fixture directory. The last
 * checks that special tokens and vocab.txt are required.
 */
#include "vexl_cross_encoder/wordpiece.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/testdata_test.hpp"

namespace vexl_cross_encoder {
namespace {

// Ids are positions: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, "the" 4, "hello" 11, "world" 12. "ab",
// "##b" and "##c" are there so that longest-first matching can be told apart from shorter splits.
const std::vector<std::string> vocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "un", "##aff", "##able", "cafe", "!", ",", "hello", "world",
    "\xE4\xBD\xA0", "\xE5\xA5\xBD", "Hello", "a", "##b", "##c", "ab", "$",
};

std::vector<std::string> tokens(const WordPieceTokenizer& tokenizer, const std::string& text) {
  return tokenizer.tokenize(text);
}

TEST(WordPieceTokenizer, BasicTokenisationThenLongestPieces) {
  const WordPieceTokenizer lower(vocab);
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unaffable", {"un", "##aff", "##able"}},
      {"The  UNAFFABLE", {"the", "un", "##aff", "##able"}},
      {"Hello,world!", {"hello", ",", "world", "!"}},
      {"Caf\xC3\xA9", {"cafe"}},                                 // accent stripped with lower case
      {"\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}},  // CJK split apart
      {"hello\x01\tworld\xC2\xA0!", {"hello", "world", "!"}},    // control dropped, NBSP a space
      {"abc", {"ab", "##c"}},                                    // longest first
      {"abx", {"[UNK]"}},                                        // a word not covered is one [UNK]
      {"$5", {"$", "[UNK]"}},                                    // ASCII symbols split as punctuation
      {std::string(101, 'a'), {"[UNK]"}},                        // over 100 characters
      {"", {}},
  };
  // Every case uses the defaults, which lower-case the text and strip accents with it.
  for (const auto& c : cases) EXPECT_EQ(tokens(lower, c.text), c.expected) << c.text;

  // Without lower case, accents default to kept, so "Hello" matches its cased entry but the
  // accented word matches nothing.
  const WordPieceTokenizer cased(vocab, false);
  EXPECT_EQ(tokens(cased, "Hello Caf\xC3\xA9"), (std::vector<std::string>{"Hello", "[UNK]"}));
  // Lower case with accents kept: the accented word finds no piece and becomes one "[UNK]".
  const WordPieceTokenizer keep_accents(vocab, true, false);
  EXPECT_EQ(tokens(keep_accents, "Caf\xC3\xA9"), (std::vector<std::string>{"[UNK]"}));
}

TEST(WordPieceTokenizer, PairsAreClsASepBSepCutLongestFirst) {
  const WordPieceTokenizer tokenizer(vocab);
  auto pair = tokenizer.encode_pair("the world", "hello", 16);
  // [CLS]=2, the=4, world=12, [SEP]=3, hello=11, [SEP]=3, with type 0 up to and including the
  // first [SEP].
  EXPECT_EQ(pair.input_ids, (std::vector<std::int64_t>{2, 4, 12, 3, 11, 3}));
  EXPECT_EQ(pair.token_type_ids, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1}));
  // 4 + 2 tokens into a budget of 7 - 3 = 4: the longer side loses two.
  pair = tokenizer.encode_pair("the the the the", "hello world", 7);
  EXPECT_EQ(pair.input_ids, (std::vector<std::int64_t>{2, 4, 4, 3, 11, 12, 3}));
  // Equal lengths: the second side gives first.
  std::vector<std::int64_t> a{1, 2, 3}, b{4, 5, 6};
  truncate_longest_first(a, b, 5);
  EXPECT_EQ(a, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(b, (std::vector<std::int64_t>{4, 5}));
  // A `max_length` of 2 is below the 3 special tokens a BERT pair needs.
  EXPECT_THROW(tokenizer.encode_pair("a", "b", 2), vexl_core::ValueError);
}

// Ids that make_tiny_models.py recorded with its own Python tokenizer.
TEST(WordPieceTokenizer, IdsEqualThoseTheFixtureScriptRecorded) {
  // The directory is found through `VEXL_SOURCE_DIR`, or from the working directory when that is
  // unset.
  const auto dir = fixtures::testdata() / "bert";
  fixtures::expect_recorded_tokens(WordPieceTokenizer::from_directory(dir), dir);
}

TEST(WordPieceTokenizer, RefusesAVocabularyWithoutSpecialTokensAndNamesMissingFiles) {
  // The vocabulary lacks [SEP], so construction must fail.
  EXPECT_THROW(WordPieceTokenizer({"[PAD]", "[UNK]", "[CLS]"}), vexl_core::ValueError);
  try {
    (void)WordPieceTokenizer::from_directory("/nonexistent/model");
    ADD_FAILURE() << "accepted";
  } catch (const vexl_core::ValueError& e) {
    // The error must name the full vocab.txt path, not only the directory.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/model/vocab.txt"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexl_cross_encoder
