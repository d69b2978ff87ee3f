/*
 * Produces word tokens from text. Invalid UTF-8 bytes and NULs become spaces, and utf8proc folds
 * the result. word_tokens then scans the folded code points: it joins letters, marks and digits
 * into tokens, emits each kana or CJK ideograph as a token of its own, and ends a token at
 * anything else.
 */
#include "vexl_inference/text_tokens.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "vexl_text/unicode.hpp"

namespace vexl_inference {

namespace {

// Drops bytes that are not valid UTF-8 (they become spaces).
std::string valid_utf8(std::string_view text) {
  // Each byte that does not start a valid sequence becomes one space and is skipped on its own.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const auto used = vexl_text::decode_utf8(text, pos, cp);
    // NUL also counts as a separator, so "nul\0sep" splits into two tokens.
    if (used == 0 || cp == 0) {
      out += ' ';
      ++pos;
      continue;
    }
    out.append(text.substr(pos, used));
    pos += used;
  }
  return out;
}

std::string fold(std::string_view text) {
  auto valid = valid_utf8(text);
  utf8proc_uint8_t* folded = nullptr;
  // These flags apply compatibility decomposition and composition (NFKC), case folding, mark
  // stripping and removal of ignorable code points. "Straße" becomes "strasse", and full-width
  // letters become ASCII.
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                             static_cast<utf8proc_ssize_t>(valid.size()), &folded,
                             static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                            UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK |
                                                            UTF8PROC_IGNORE));
  // utf8proc_map allocates its output with malloc; owner frees it on every return path.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  // On a utf8proc error, the valid but unfolded text is tokenized instead.
  if (length < 0) return valid;
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}

bool is_word_char(char32_t cp) {
  // Letters, combining marks and numbers continue a word. Punctuation, symbols and separators end
  // it, so "don't" gives "don" and "t".
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Code points in these ranges are emitted one per token.
bool stands_alone(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) ||    // hiragana, katakana
         (cp >= 0x3400 && cp <= 0x4DBF) ||    // CJK extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||    // CJK unified ideographs
         (cp >= 0xF900 && cp <= 0xFAFF) ||    // CJK compatibility ideographs
         (cp >= 0x20000 && cp <= 0x3134F);    // CJK extensions B..G
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  const auto folded = fold(text);
  std::vector<std::string> tokens;
  std::string current;
  std::size_t pos = 0;
  // Moves current into tokens unless it is empty. The clear afterwards leaves it empty and ready
  // for reuse.
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  while (pos < folded.size()) {
    char32_t cp = 0;
    const auto used = vexl_text::decode_utf8(folded, pos, cp);
    if (used == 0) break;  // cannot happen after valid_utf8; stop rather than loop
    auto piece = std::string_view(folded).substr(pos, used);
    pos += used;
    // Ends any word in progress first, so "ab日" gives "ab" and "日".
    if (stands_alone(cp)) {
      flush();
      tokens.emplace_back(piece);
    } else if (is_word_char(cp)) {
      current.append(piece);
    } else {
      flush();
    }
  }
  // Emits a word that runs to the end of the text.
  flush();
  return tokens;
}

}  // namespace vexl_inference
