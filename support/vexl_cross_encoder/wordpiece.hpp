#pragma once
// The BERT WordPiece tokenizer (vocab.txt), for cross-encoder pairs.
//
// Basic tokenisation first: control characters and U+FFFD dropped, white
// space made spaces, CJK ideographs split apart, then per word lower case
// and accent stripping (as tokenizer_config.json says; lower case by
// default, accents stripped with it unless "strip_accents" says otherwise)
// and a split at every punctuation character. Then each word becomes the
// longest vocabulary pieces from its left, later pieces with "##"; a word
// that cannot be covered, or longer than 100 characters, is "[UNK]". Text
// that is not valid UTF-8 raises `vexl_text::UnicodeError`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexl_cross_encoder {

struct Encoding {
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> token_type_ids;
};

// Drops tokens from the end of the longer of `a` and `b` (from `b` when
// equal) until both fit in `budget` tokens together.
void truncate_longest_first(std::vector<std::int64_t>& a, std::vector<std::int64_t>& b, std::size_t budget);

// The special tokens around a pair: `open` a `middle` b `close`.
struct PairTemplate {
  std::vector<std::int64_t> open = {}, middle = {}, close = {};
  std::int64_t second_type = 0;  // the token type of b and `close`
};

// `a` and `b` in `frame`, cut longest first so that the whole fits in
// `max_length`; raises `vexl_core::ValueError` when not even the special
// tokens fit.
Encoding encode_pair_ids(std::vector<std::int64_t> a, std::vector<std::int64_t> b, std::size_t max_length,
                         const PairTemplate& frame);

class WordPieceTokenizer {
 public:
  // vocab.txt (one token per line, the line number its id) and, when
  // present, tokenizer_config.json ("do_lower_case", "strip_accents").
  // Raises `vexl_core::ValueError` naming the file that is missing or bad.
  static WordPieceTokenizer from_directory(const std::filesystem::path& directory);

  // Raises `vexl_core::ValueError` when a special token is not in `vocab`.
  explicit WordPieceTokenizer(std::vector<std::string> vocab, bool lower_case = true,
                              std::optional<bool> strip_accents = std::nullopt);

  std::vector<std::string> tokenize(std::string_view text) const;
  std::vector<std::int64_t> ids(std::string_view text) const;

  // "[CLS] a [SEP] b [SEP]" with token types 0 then 1, the texts cut
  // longest first so that the whole fits in `max_length` (at least 3).
  Encoding encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const;

  std::int64_t pad_id() const noexcept { return pad_; }

 private:
  std::vector<std::string> basic_tokens(std::string_view text) const;
  void word_pieces(const std::string& word, std::vector<std::string>& out) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  bool lower_case_;
  bool strip_accents_;
  std::int64_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
};

}  // namespace vexl_cross_encoder
