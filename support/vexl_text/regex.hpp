#pragma once
// Regular expressions with Python's `re` semantics on UTF-8 text.
//
// Patterns are read with Python's own syntax rules and refused where Python
// refuses them: PCRE2-only constructs (`\p{L}`, `\h`, `\R`, `\K`, `\Q...\E`,
// `\z`, `\G`, `(?|...)`, `(?R)`, `(*VERB)`, `(?<name>...)`, ...) raise
// `RegexError`, as do variable-width look-behinds, flags not at the start and
// references to a group that is still open. Case-insensitive matching,
// `\s`, `\b`, `.`, `^`, `$` and the ASCII flag follow Python, and a group
// that did not take part in a match is `std::nullopt` (Python's None).
//
// Python constructs that are not supported raise `RegexError` naming them:
//   - named characters `\N{NAME}` (write the character or `\uXXXX`);
//   - the deprecated TEMPLATE flag `(?t)`;
//   - repeat counts above 65535 (`a{70000}`).
//
// Positions (`start`, `end`, `pos`) are byte offsets into the UTF-8 subject.
// Subjects that are not valid UTF-8 raise `UnicodeError`; a pattern that does
// not compile, or a bad group reference in a replacement, raises `RegexError`.
// Matching that backtracks without end raises `RegexError` rather than hang.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_text/errors.hpp"

namespace vexl_text {

enum class RegexFlag : unsigned {
  none = 0,
  ignorecase = 1U << 0,  // re.IGNORECASE
  multiline = 1U << 1,   // re.MULTILINE
  dotall = 1U << 2,      // re.DOTALL
  verbose = 1U << 3,     // re.VERBOSE
  ascii = 1U << 4,       // re.ASCII: \w \d \s \b and case folding cover ASCII only
};
constexpr RegexFlag operator|(RegexFlag a, RegexFlag b) {
  return static_cast<RegexFlag>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(RegexFlag set, RegexFlag flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

namespace detail {
struct CompiledRegex;
}

class Match {
 public:
  // Number of capture groups in the pattern (group 0 not counted).
  std::size_t groups() const noexcept { return spans_.size() - 1; }

  // Whether the group took part in the match. Unknown groups raise
  // `vexl_core::IndexError`, as Python does.
  bool matched(std::size_t group) const;
  bool matched(std::string_view name) const;

  std::optional<std::string> group(std::size_t group = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // The group's text, or `fallback` when it did not take part.
  std::string group_or(std::size_t group, std::string_view fallback) const;
  std::string group_or(std::string_view name, std::string_view fallback) const;

  // Start and end byte offsets of a group; -1 when it did not take part.
  std::ptrdiff_t start(std::size_t group = 0) const;
  std::ptrdiff_t end(std::size_t group = 0) const;
  std::ptrdiff_t start(std::string_view name) const;
  std::ptrdiff_t end(std::string_view name) const;

  // Python's m.groups(): groups 1..n.
  std::vector<std::optional<std::string>> group_list() const;
  // Python's m.groupdict(), in group order.
  std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;

  // Python's m.expand(template): `\1`, `\g<1>`, `\g<name>`, `\n`, ...
  std::string expand(std::string_view tmpl) const;

 private:
  friend class Regex;
  Match(std::shared_ptr<const detail::CompiledRegex> re, std::string_view subject,
        std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans);
  std::size_t index_of(std::string_view name) const;
  std::size_t checked(std::size_t group) const;

  std::shared_ptr<const detail::CompiledRegex> re_;
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans_;
  std::vector<std::optional<std::string>> texts_;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexFlag flags = RegexFlag::none);

  const std::string& pattern() const noexcept;
  RegexFlag flags() const noexcept;
  // Number of capture groups, and the named ones with their numbers.
  std::size_t groups() const noexcept;
  std::vector<std::pair<std::string, std::size_t>> groupindex() const;

  // First match at or after byte offset `pos`; a `pos` past the end is the
  // end, as in Python.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // A match that starts exactly at `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // A match that covers the whole subject from `pos`.
  std::optional<Match> fullmatch(std::string_view subject, std::size_t pos = 0) const;

  // Every non-overlapping match, with Python's rule for empty matches (an
  // empty match may follow a non-empty one, never another empty one at the
  // same place).
  std::vector<Match> finditer(std::string_view subject) const;
  // The same walk over only the matches `accept` takes. A refused match is
  // dropped and the search resumes one character after its start, so a match
  // that overlaps it can still be found.
  std::vector<Match> finditer(std::string_view subject, const std::function<bool(const Match&)>& accept) const;
  // Python's sub with a template or a function; `count` 0 replaces all.
  std::string sub(std::string_view repl, std::string_view subject, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                  std::size_t count = 0) const;

  // Python's split: pieces between matches, with the groups of each match
  // in between (`std::nullopt` for a group that did not take part).
  // `maxsplit` 0 splits at every match.
  std::vector<std::optional<std::string>> split(std::string_view subject, std::size_t maxsplit = 0) const;

 private:
  std::shared_ptr<const detail::CompiledRegex> re_;
};

// Python's re.escape: a pattern that matches `text` literally.
std::string escape(std::string_view text);

}  // namespace vexl_text
