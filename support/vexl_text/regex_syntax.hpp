#pragma once
// Internal to vexl_text: reads a pattern in Python's `re` syntax, checks it as
// Python's parser does, and writes the PCRE2 pattern that matches the same
// text. Case folding, white space, `.`, `^`/`$` and the ASCII flag are spelt
// out in the PCRE2 pattern, so it is compiled without PCRE2's own caseless,
// multi-line, dot-all or extended options.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_text/regex.hpp"

namespace vexl_text::detail {

struct TranslatedPattern {
  std::string pcre;                // PCRE2 syntax, UTF + UCP mode
  std::size_t groups = 0;          // capture groups; PCRE2 numbers them alike
  std::vector<std::string> names;  // by group number; "" for unnamed groups
  bool callouts = false;           // has case-insensitive back-references
};

// Raises `RegexError` where Python's `re.compile` raises, and for the few
// constructs Python accepts that are not supported (see regex.hpp).
TranslatedPattern translate_pattern(std::string_view pattern, RegexFlag flags);

// Python's int() over a group number written in a template or a condition:
// surrounding white space, a sign, Unicode decimal digits, single '_'
// between digits. -1 when the text is not a number or is negative.
long long python_group_number(std::u32string_view text);
// Python's str.isidentifier, which group names must satisfy.
bool is_identifier(std::u32string_view text);

// Case-insensitive back-references: a callout before the reference checks the
// text ahead and records where it ends, a callout after it accepts that end.
struct CalloutState {
  std::size_t expected_end = 0;
};
int backreference_callout(void* block, void* state);

}  // namespace vexl_text::detail
