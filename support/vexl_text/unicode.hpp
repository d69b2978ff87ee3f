#pragma once
// Python's str rules for UTF-8 text: white space, trimming, lower case, line
// splitting, and lengths and slices counted in code points.
//
// Every function but `strip_lenient` checks its input: text that is not valid
// UTF-8 (including encoded surrogates and overlong forms) raises
// `vexl_text::UnicodeError`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_text/errors.hpp"

namespace vexl_text {

// White space as Python's str.isspace sees it: category Zs or bidirectional
// class WS, B or S. U+200B (zero-width space) and U+FEFF are not white space.
bool isspace(char32_t c);
// True when `s` is non-empty and every code point is white space.
bool isspace(std::string_view s);

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// `strip` for text that may hold bytes that are not UTF-8 (a reply cut inside
// a character, say): only well-formed white space goes from either end, every
// other byte stays as it is. Raises nothing.
std::string strip_lenient(std::string_view s);

// Full lower-case mapping (U+0130 becomes two code points, a final capital
// sigma becomes U+03C2), as Python's str.lower.
std::string lower(std::string_view s);

// Splits at Python's line boundaries: \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e,
// U+0085, U+2028, U+2029. A trailing boundary adds no empty last line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// Number of code points.
std::size_t length(std::string_view s);

// Python's s[start:stop] in code points; negative indexes count from the end,
// out-of-range indexes are clamped, `std::nullopt` for stop means the end.
std::string slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop = std::nullopt);

std::u32string decode(std::string_view s);

// The one strict UTF-8 decoder: the code point at byte `pos` (< s.size())
// into `cp` and its length in bytes, or 0 when the bytes there are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept;
// Raises `UnicodeError` for surrogates and values above U+10FFFF.
std::string encode(std::u32string_view s);

}  // namespace vexl_text
