/*
 * Gives UTF-8 byte strings Python's str behaviour, on top of one strict decoder, decode_utf8.
 * Validation, decoding, length and slicing all walk the text with it and raise UnicodeError at the
 * first bad byte. The strip family validates the whole input first, then trims: it decodes forward
 * from the front and steps back over continuation bytes from the back. lower decodes to UTF-32 so
 * that capital sigma can look at its neighbours, and it takes other mappings from utf8proc.
 */
#include "vexl_text/unicode.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

namespace vexl_text {
namespace {

[[noreturn]] void throw_invalid(std::string_view s, std::size_t pos) {
  throw UnicodeError(fmt::format("The text is not valid UTF-8 (byte 0x{:02x} at offset {}). Pass UTF-8 text and retry.",
                                 static_cast<unsigned char>(s[pos]), pos));
}

// Like decode_utf8, but raises with the offset of the byte where decoding failed instead of
// returning 0.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
  const std::size_t len = decode_utf8(s, pos, cp);
  if (len == 0) throw_invalid(s, pos);
  return len;
}

// The strict functions call this first because the trimming helpers stop quietly at a bad byte;
// without it, invalid text would pass through unreported.
void validate(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size();) pos += decode_at(s, pos, cp);
}

// Writes the 1- to 4-byte form without range checks, so callers must pass a valid code point. For
// example, U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset where leading white space ends; a byte that is not UTF-8 ends
// it too.
std::size_t leading_space_end(std::string_view s) {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    const std::size_t len = decode_utf8(s, pos, cp);
    if (len == 0 || !isspace(cp)) break;
    pos += len;
  }
  return pos;
}

// Byte offset where trailing white space begins, not below `floor`; a byte
// that is not UTF-8 ends it too.
std::size_t trailing_space_begin(std::string_view s, std::size_t floor) {
  // Works back from the end. For "a" followed by U+3000 (four bytes), the step back stops at byte
  // 1, a lead byte; decoding there takes 3 bytes, which equals 4 - 1, and the code point is white
  // space, so the result is 1.
  std::size_t end = s.size();
  char32_t cp = 0;
  while (end > floor) {
    // A code point has at most three continuation bytes: looking no further
    // back keeps a long run of stray ones linear.
    std::size_t start = end - 1;
    while (start > floor && end - start < 4 && is_continuation(s[start])) --start;
    // The decoded length must reach exactly to `end`; otherwise the tail is a broken or partial
    // sequence, and trimming stops there.
    if (decode_utf8(s, start, cp) != end - start || !isspace(cp)) break;
    end = start;
  }
  return end;
}

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Cased letters outside Lu, Ll and Lt (Unicode's Other_Lowercase and
// Other_Uppercase: ordinal indicators, modifier letters, Roman numerals,
// circled and squared Latin letters). utf8proc has no such property.
constexpr std::pair<char32_t, char32_t> kOtherCased[] = {
    {0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1}, {0x02E0, 0x02E4}, {0x0345, 0x0345},
    {0x037A, 0x037A}, {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071}, {0x207F, 0x207F},
    {0x2090, 0x209C}, {0x2160, 0x217F}, {0x24B6, 0x24E9}, {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770},
    {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0},
    {0x107B2, 0x107BA}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

bool is_cased(char32_t c) {
  const int cat = category(c);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  return std::any_of(std::begin(kOtherCased), std::end(kOtherCased),
                     [c](const auto& r) { return r.first <= c && c <= r.second; });
}

// Returns true for the marks, format characters, modifier letters and modifier symbols (by
// category) and for the listed word-break punctuation; is_final_sigma skips all of these.
bool is_case_ignorable(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  switch (c) {
    case U'\'': case U'.': case U':': case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Capital sigma lowers to final sigma after a cased letter when no cased
// letter follows (case-ignorable code points are skipped both ways).
bool is_final_sigma(const std::u32string& text, std::size_t i) {
  // The scan back stops at the nearest code point that is not case-ignorable, and that code point
  // must be cased. The scan forward stops likewise, and there the code point must not be cased;
  // running out of text counts as final. For "ΟΔΟΣ", the Σ at index 3 follows a cased Ο and has
  // nothing after it, so it lowers to U+03C2.
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (!is_case_ignorable(text[j])) {
      cased_before = is_cased(text[j]);
      break;
    }
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (!is_case_ignorable(text[k])) return !is_cased(text[k]);
  }
  return true;
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Requires pos < s.size(). Lead bytes C0, C1 and F5 to FF are refused outright. After E0 the
// second byte must be at least A0, after ED at most 9F, after F0 at least 90 and after F4 at most
// 8F. These limits exclude overlong forms, surrogates and values above U+10FFFF.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (pos + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(pos + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

bool isspace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isspace(std::string_view s) {
  validate(s);
  // An empty string is not white space, as in Python.
  return !s.empty() && leading_space_end(s) == s.size();
}

std::string strip(std::string_view s) {
  validate(s);
  const std::size_t begin = leading_space_end(s);
  // The trailing scan may not go below `begin`, so text that is all white space gives "" and the
  // two ends never overlap.
  return std::string(s.substr(begin, trailing_space_begin(s, begin) - begin));
}

std::string lstrip(std::string_view s) {
  validate(s);
  return std::string(s.substr(leading_space_end(s)));
}

std::string rstrip(std::string_view s) {
  validate(s);
  return std::string(s.substr(0, trailing_space_begin(s, 0)));
}

// Skips validation; both helpers stop at the first byte they cannot decode, so such bytes and
// everything between them stay.
std::string strip_lenient(std::string_view s) {
  const std::size_t begin = leading_space_end(s);
  return std::string(s.substr(begin, trailing_space_begin(s, begin) - begin));
}

// Decodes the whole text up front, so invalid input raises before any output is built, and the
// sigma check can see the code points on both sides.
std::string lower(std::string_view s) {
  const std::u32string text = decode(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < 0x80) {
      // ASCII is lowered directly, without a utf8proc call.
      out += static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
    } else if (c == 0x0130) {  // the only unconditional one-to-many lower mapping
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// The inner loop finds the next break. "\r\n" counts as one two-byte break; keepends moves the end
// of the line past the break. The outer loop ends once i reaches the end, so a trailing break adds
// no empty line, and "" gives an empty list. For example, "a\r\nb" gives "a" and "b".
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  validate(s);
  std::vector<std::string> lines;
  std::size_t i = 0, j = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    while (i < s.size()) {
      len = decode_at(s, i, cp);
      if (is_line_break(cp)) break;
      i += len;
    }
    std::size_t eol = i;
    if (i < s.size()) {
      i += (cp == U'\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : len;
      if (keepends) eol = i;
    }
    lines.emplace_back(s.substr(j, eol - j));
    j = i;
  }
  return lines;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos, cp);
  return n;
}

std::string slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  const auto n = static_cast<std::ptrdiff_t>(length(s));
  // A negative index gets n added and is then clamped into [0, n]. For "héllo", start -3 becomes
  // 2, while -10 becomes -5 and clamps to 0.
  const auto clamp = [n](std::ptrdiff_t index) {
    if (index < 0) index += n;
    return std::clamp<std::ptrdiff_t>(index, 0, n);
  };
  const std::ptrdiff_t first = clamp(start);
  const std::ptrdiff_t last = stop ? clamp(*stop) : n;
  if (last <= first) return {};
  // Walk to the byte offsets of code points `first` and `last`.
  std::size_t pos = 0, begin = 0;
  char32_t cp = 0;
  // Since first < last here, `begin` is always set inside the loop. In "héllo", code point 2
  // starts at byte 3, so a slice from -3 yields "llo".
  for (std::ptrdiff_t k = 0; k < last; ++k) {
    if (k == first) begin = pos;
    pos += decode_at(s, pos, cp);
  }
  return std::string(s.substr(begin, pos - begin));
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(s.size());
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    pos += decode_at(s, pos, cp);
    out += cp;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    // The error reports the index in code points, not in bytes.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      throw UnicodeError(fmt::format(
          "The code point U+{:04X} at index {} cannot be encoded as UTF-8. Pass valid code points and retry.",
          static_cast<std::uint32_t>(c), i));
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace vexl_text
