/*
 * Implements BERT WordPiece tokenisation and the pair framing that the XLM-RoBERTa tokenizer
 * shares. Text is decoded to code points and passes through `basic_tokens`, which cleans it,
 * splits on white space, CJK and punctuation, and applies lower case and accent stripping.
 * `word_pieces` then does greedy longest-prefix matching against `vocab_`, and `ids` maps each
 * token to its id. `encode_pair_ids` cuts the two id lists longest first and wraps them in a
 * `PairTemplate`'s special tokens with token types. `from_directory` reads vocab.txt and the
 * optional config before calling the constructor, and the constructor requires all four special
 * tokens.
 */
#include "vexl_cross_encoder/wordpiece.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_cross_encoder {

namespace {

// Counted in code points: a word of 100 characters is still matched, while a word of 101 becomes
// one "[UNK]" without any search.
constexpr std::size_t max_word_characters = 100;

// Tab, newline and CR count as white space here, and `is_control` excludes them, so they split
// words instead of being dropped.
bool is_whitespace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' ||
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool is_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  // Any character in these categories is removed by `basic_tokens`, including format characters
  // (Cf) and unassigned code points (Cn).
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// The ASCII ranges cover every printable character that is neither a letter nor a digit. Outside
// ASCII the test relies on utf8proc's categories Pc to Po being consecutive values.
bool is_punctuation(char32_t c) {
  // All non-letter, non-digit ASCII counts, "^" and "$" among them.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_PC && category <= UTF8PROC_CATEGORY_PO;
}

// A character in any of these eight ranges becomes a word of its own in `basic_tokens`.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// UTF-8 bytes of one code point, used to rebuild words and to build match candidates.
std::string encode(char32_t c) { return vexl_text::encode(std::u32string_view(&c, 1)); }

// Canonical decomposition without the combining marks (Mn).
std::u32string without_accents(const std::u32string& word) {
  std::u32string out;
  for (char32_t c : word) {
    // `utf8proc_decompose_char` returns the number of code points the decomposition needs. A
    // negative result (an error) or a count above the buffer's 8 keeps the original character
    // unchanged.
    utf8proc_int32_t decomposed[8];
    int last_boundclass = 0;
    const auto count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), decomposed, 8, UTF8PROC_DECOMPOSE,
                                               &last_boundclass);
    if (count < 0 || count > 8) {
      out.push_back(c);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      // Only nonspacing marks are dropped, so an "e" followed by a combining accent keeps just the
      // "e".
      if (utf8proc_category(decomposed[i]) != UTF8PROC_CATEGORY_MN) out.push_back(static_cast<char32_t>(decomposed[i]));
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vexl_core::ValueError(fmt::format("Cannot read the tokenizer file '{}'", path.string()));
  // Read in binary so that nothing is translated; `from_directory` strips a trailing CR from each
  // line itself.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Each pass removes exactly one id, so the loop always ends. Example: sizes 4 and 2 with a budget
// of 4 take two from `a`. On a tie, `b` loses, so sizes 3 and 3 with a budget of 5 leave 3 and 2.
void truncate_longest_first(std::vector<std::int64_t>& a, std::vector<std::int64_t>& b, std::size_t budget) {
  while (a.size() + b.size() > budget) {
    if (a.size() > b.size()) {
      a.pop_back();
    } else {
      b.pop_back();
    }
  }
}

Encoding encode_pair_ids(std::vector<std::int64_t> a, std::vector<std::int64_t> b, std::size_t max_length,
                         const PairTemplate& frame) {
  // 3 for BERT ([CLS], [SEP], [SEP]) and 4 for XLM-RoBERTa. Checked first because the subtraction
  // below would underflow if `max_length` were smaller.
  const std::size_t specials = frame.open.size() + frame.middle.size() + frame.close.size();
  if (max_length < specials) {
    throw vexl_core::ValueError(fmt::format("A pair needs a maximum length of at least {} tokens", specials));
  }
  // For example, a `max_length` of 7 with 3 specials leaves 4 ids for the two texts together.
  truncate_longest_first(a, b, max_length - specials);
  Encoding out;
  auto& ids = out.input_ids;
  ids.reserve(specials + a.size() + b.size());
  ids.insert(ids.end(), frame.open.begin(), frame.open.end());
  ids.insert(ids.end(), a.begin(), a.end());
  ids.insert(ids.end(), frame.middle.begin(), frame.middle.end());
  // Type 0 goes to everything written so far: `open`, `a` and `middle`.
  out.token_type_ids.assign(ids.size(), 0);
  ids.insert(ids.end(), b.begin(), b.end());
  ids.insert(ids.end(), frame.close.begin(), frame.close.end());
  // `resize` fills only the new elements, those of `b` and `close`, with `second_type`.
  out.token_type_ids.resize(ids.size(), frame.second_type);
  return out;
}

WordPieceTokenizer WordPieceTokenizer::from_directory(const std::filesystem::path& directory) {
  const auto vocab_path = directory / "vocab.txt";
  std::vector<std::string> vocab;
  std::string text = read_file(vocab_path);
  // A trailing newline adds no empty last entry, because the loop stops once `start` reaches the
  // end. Blank lines in the middle do add empty entries, which keeps each later id equal to its
  // line number.
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    vocab.push_back(std::move(line));
    start = end + 1;
  }
  // Without a config file, or without its keys, text is lower-cased, and accents follow lower case
  // (see the constructor).
  bool lower_case = true;
  std::optional<bool> strip_accents;
  const auto config_path = directory / "tokenizer_config.json";
  if (std::filesystem::exists(config_path)) {
    try {
      const auto config = nlohmann::json::parse(read_file(config_path));
      if (config.contains("do_lower_case")) lower_case = config["do_lower_case"].get<bool>();
      // A null "strip_accents" is left unset, so accent stripping follows `lower_case`.
      if (config.contains("strip_accents") && !config["strip_accents"].is_null()) {
        strip_accents = config["strip_accents"].get<bool>();
      }
    } catch (const nlohmann::json::exception& e) {
      throw vexl_core::ValueError(
          fmt::format("The tokenizer configuration '{}' cannot be read: {}", config_path.string(), e.what()));
    }
  }
  // The constructor's message names only the missing token, so it is wrapped with the vocabulary
  // path.
  try {
    return WordPieceTokenizer(std::move(vocab), lower_case, strip_accents);
  } catch (const vexl_core::ValueError& e) {
    throw vexl_core::ValueError(fmt::format("The vocabulary '{}' is unusable: {}", vocab_path.string(), e.what()));
  }
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, bool lower_case,
                                       std::optional<bool> strip_accents)
    : lower_case_(lower_case), strip_accents_(strip_accents.value_or(lower_case)) {
  // `try_emplace` keeps the first id of a token listed twice; later lines with the same text do
  // not replace it.
  for (std::size_t i = 0; i < vocab.size(); ++i) vocab_.try_emplace(std::move(vocab[i]), static_cast<std::int64_t>(i));
  const auto special = [this](const char* token) {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) throw vexl_core::ValueError(fmt::format("it has no '{}' token", token));
    return found->second;
  };
  // All four special tokens must be present, or construction fails before any text is tokenised.
  unk_ = special("[UNK]");
  cls_ = special("[CLS]");
  sep_ = special("[SEP]");
  pad_ = special("[PAD]");
}

std::vector<std::string> WordPieceTokenizer::basic_tokens(std::string_view text) const {
  // Clean-up and CJK split: one pass to a list of words.
  std::vector<std::u32string> words(1);
  // A new word is started only when the current one is non-empty, so runs of white space or
  // adjacent CJK characters never leave empty words. `words` starts with one empty word to append
  // to.
  const auto end_word = [&words] {
    if (!words.back().empty()) words.emplace_back();
  };
  for (char32_t c : vexl_text::decode(text)) {
    // A dropped character does not split a word: "a", a control character, "b" gives the single
    // word "ab".
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      end_word();
    } else if (is_cjk(c)) {
      end_word();
      words.back().push_back(c);
      end_word();
    } else {
      words.back().push_back(c);
    }
  }
  std::vector<std::string> out;
  for (auto& word : words) {
    if (word.empty()) continue;
    // `utf8proc_tolower` maps one code point to one code point, so the word keeps its length.
    if (lower_case_) {
      for (auto& c : word) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    }
    // Runs after lower-casing, so the accents are stripped from the already lowered letters.
    if (strip_accents_) word = without_accents(word);
    std::string piece;
    for (char32_t c : word) {
      // Each punctuation character becomes a token of its own and closes the piece before it:
      // "hello,world!" becomes hello , world !.
      if (is_punctuation(c)) {
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
        out.push_back(encode(c));
      } else {
        piece += encode(c);
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

void WordPieceTokenizer::word_pieces(const std::string& word, std::vector<std::string>& out) const {
  const auto characters = vexl_text::decode(word);
  if (characters.size() > max_word_characters) {
    out.emplace_back("[UNK]");
    return;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < characters.size()) {
    std::size_t end = characters.size();
    std::optional<std::string> found;
    while (start < end) {
      // Pieces after the first carry "##". For "abc": "abc" is not in the test vocabulary, "ab"
      // is; then from c, "##c" is found.
      std::string candidate = start > 0 ? "##" : "";
      for (std::size_t i = start; i < end; ++i) candidate += encode(characters[i]);
      if (vocab_.contains(candidate)) {
        found = std::move(candidate);
        break;
      }
      // Shortens the candidate by one code point from the right and tries again.
      --end;
    }
    // If any position has no match, the whole word becomes one "[UNK]". That is why pieces are
    // collected apart from `out` until the word is fully covered.
    if (!found) {
      out.emplace_back("[UNK]");
      return;
    }
    pieces.push_back(std::move(*found));
    // `found` is set only while `start < end`, so each step moves at least one code point forward.
    start = end;
  }
  for (auto& piece : pieces) out.push_back(std::move(piece));
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for (const auto& word : basic_tokens(text)) word_pieces(word, out);
  return out;
}

std::vector<std::int64_t> WordPieceTokenizer::ids(std::string_view text) const {
  std::vector<std::int64_t> out;
  for (const auto& token : tokenize(text)) {
    const auto found = vocab_.find(token);
    // Every token is either a vocabulary piece or "[UNK]", which the constructor guarantees is
    // present; each maps to its own id.
    out.push_back(found == vocab_.end() ? unk_ : found->second);
  }
  return out;
}

Encoding WordPieceTokenizer::encode_pair(std::string_view a, std::string_view b, std::size_t max_length) const {
  // "[CLS] a [SEP] b [SEP]", with type 1 for b and the final [SEP].
  const PairTemplate frame{.open = {cls_}, .middle = {sep_}, .close = {sep_}, .second_type = 1};
  return encode_pair_ids(ids(a), ids(b), max_length, frame);
}

}  // namespace vexl_cross_encoder
