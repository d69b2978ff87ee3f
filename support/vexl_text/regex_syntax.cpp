/*
 * Turns a pattern written in Python's `re` syntax into an equivalent PCRE2 pattern string. The
 * UTF-8 pattern is decoded to code points. Source splits it into Python's tokens, and Parser
 * builds a tree of Node values while State tracks group names, the widths of closed groups,
 * look-behind scope and numeric condition references. Writer then walks that tree, reading the
 * same State, so it must run after parsing finishes. It spells Python's case-insensitive matching,
 * white space and ASCII classes as explicit code-point sets, and writes caseless backreferences as
 * PCRE2 callouts. backreference_callout is the matching-time half of those callouts, and errors
 * from either phase are thrown as RegexError.
 */
#include "vexl_text/regex_syntax.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "vexl_text/unicode.hpp"

namespace vexl_text::detail {
namespace {

// ---- Unicode data -------------------------------------------------------------

using Ranges = std::vector<std::pair<char32_t, char32_t>>;  // sorted, disjoint, inclusive

// Highest Unicode code point; complement and code_escape use it as the upper limit.
constexpr char32_t kMaxCode = 0x10FFFF;

// Single code point mappings from utf8proc; a case change that expands to several characters is
// not applied.
char32_t simple_lower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t simple_upper(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}
int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Lower-cased letters that Python's case-insensitive matching also takes for
// one another although their lower cases differ (they share an upper case).
constexpr std::pair<char32_t, char32_t> kExtraCases[] = {
    {0x0069, 0x0131}, {0x0073, 0x017F}, {0x00B5, 0x03BC}, {0x0131, 0x0069}, {0x017F, 0x0073}, {0x0345, 0x03B9},
    {0x0345, 0x1FBE}, {0x0390, 0x1FD3}, {0x03B0, 0x1FE3}, {0x03B2, 0x03D0}, {0x03B5, 0x03F5}, {0x03B8, 0x03D1},
    {0x03B9, 0x0345}, {0x03B9, 0x1FBE}, {0x03BA, 0x03F0}, {0x03BC, 0x00B5}, {0x03C0, 0x03D6}, {0x03C1, 0x03F1},
    {0x03C2, 0x03C3}, {0x03C3, 0x03C2}, {0x03C6, 0x03D5}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6},
    {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F5, 0x03B5}, {0x0432, 0x1C80}, {0x0434, 0x1C81},
    {0x043E, 0x1C82}, {0x0441, 0x1C83}, {0x0442, 0x1C84}, {0x0442, 0x1C85}, {0x044A, 0x1C86}, {0x0463, 0x1C87},
    {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441}, {0x1C84, 0x0442}, {0x1C84, 0x1C85},
    {0x1C85, 0x0442}, {0x1C85, 0x1C84}, {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1C88, 0xA64B}, {0x1E61, 0x1E9B},
    {0x1E9B, 0x1E61}, {0x1FBE, 0x0345}, {0x1FBE, 0x03B9}, {0x1FD3, 0x0390}, {0x1FE3, 0x03B0}, {0xA64B, 0x1C88},
    {0xFB05, 0xFB06}, {0xFB06, 0xFB05},
};

// Every code point whose simple lower or upper case differs from it, and the
// pairs (lower case, code point) for those whose lower case differs.
struct CaseTables {
  // Sorted and free of duplicates once built, which is_cased's binary search relies on.
  std::vector<char32_t> cased;
  // Sorted by lower case and then by code point, so every code point lowering to a given target
  // sits in one contiguous run.
  std::vector<std::pair<char32_t, char32_t>> by_lower;
};

// Built once, on first use, as a function-local static. It scans every code point below 0x20000
// with utf8proc.
const CaseTables& case_tables() {
  static const CaseTables tables = [] {
    CaseTables t;
    for (char32_t c = 0; c < 0x20000; ++c) {  // no cased letter lies above U+1FFFF
      const char32_t lo = simple_lower(c);
      if (lo != c || simple_upper(c) != c) t.cased.push_back(c);
      if (lo != c) t.by_lower.emplace_back(lo, c);
    }
    // Sorting here lets add_lowering_to find a target's run with lower_bound.
    std::sort(t.by_lower.begin(), t.by_lower.end());
    // Python also counts as cased what only lower-cases to itself, such as
    // U+00DF (which U+1E9E lowers to) or U+0390 (one of the extra pairs).
    for (const auto& [lo, c] : t.by_lower) t.cased.push_back(lo);
    // Keys of the extra pairs count as cased even when utf8proc maps them to themselves.
    for (const auto& [key, other] : kExtraCases) t.cased.push_back(key);
    std::sort(t.cased.begin(), t.cased.end());
    // Sort plus unique leaves each code point once, as binary_search needs.
    t.cased.erase(std::unique(t.cased.begin(), t.cased.end()), t.cased.end());
    return t;
  }();
  return tables;
}

bool is_cased(char32_t c) { return std::binary_search(case_tables().cased.begin(), case_tables().cased.end(), c); }

// Requires `r` normalized. upper_bound finds the first range starting above `c`, so only the range
// before it can hold `c`. Example: r = {['a','f'], ['x','z']} and c = 'g' land on ['x','z']; the
// previous range ends at 'f' < 'g', so the result is false.
bool contains(const Ranges& r, char32_t c) {
  const auto it = std::upper_bound(r.begin(), r.end(), c, [](char32_t v, const auto& p) { return v < p.first; });
  return it != r.begin() && std::prev(it)->second >= c;
}

// Sorts and then merges ranges that overlap or touch. Example: {[5,7], [8,9], [1,2]} becomes
// {[1,2], [5,9]}, because 8 <= 7 + 1.
Ranges normalized(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// Expects normalized input. Example: {['0','9']} yields {[0,0x2F], [0x3A,0x10FFFF]}. A range
// starting at 0 produces no leading gap, and one ending at kMaxCode leaves `next` above kMaxCode,
// so no trailing gap is added.
Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCode) out.emplace_back(next, kMaxCode);
  return out;
}

// Code points whose lower case is in `targets`: what Python's case-insensitive
// matching accepts for a set whose members lower-case to `targets`.
void add_lowering_to(const std::vector<char32_t>& targets, Ranges& out) {
  const auto& by_lower = case_tables().by_lower;
  for (char32_t t : targets) {
    // A target is itself included only if it lowers to itself; otherwise its own lower case
    // differs and it does not belong with the others.
    if (simple_lower(t) == t) out.emplace_back(t, t);
    // Pairing the target with 0 makes lower_bound stop at the first entry whose lower case is `t`.
    auto it = std::lower_bound(by_lower.begin(), by_lower.end(), std::make_pair(t, char32_t{0}));
    for (; it != by_lower.end() && it->first == t; ++it) out.emplace_back(it->second, it->second);
  }
}

// A key may appear in several table entries; every partner is appended.
void add_extra_cases(char32_t lo, std::vector<char32_t>& targets) {
  for (const auto& [key, other] : kExtraCases) {
    if (key == lo) targets.push_back(other);
  }
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The code points a set matches when case is ignored.
Ranges fold_ranges(const Ranges& set, bool ascii) {
  // The original ranges stay in the output, so folding only ever widens the set.
  Ranges out = set;
  if (ascii) {
    for (const auto& [lo, hi] : set) {
      // Only code points up to 0x7F are visited, and flipping bit 0x20 swaps an ASCII letter's
      // case. Example: 'a' (0x61) adds 'A' (0x41).
      for (char32_t c = lo; c <= std::min<char32_t>(hi, 0x7F); ++c) {
        if (is_ascii_letter(c)) out.emplace_back(c ^ 0x20, c ^ 0x20);
      }
    }
    return normalized(std::move(out));
  }
  std::vector<char32_t> targets;
  // The cost is one membership test per cased code point, whatever the size of the set.
  for (char32_t c : case_tables().cased) {
    if (!contains(set, c)) continue;
    const char32_t lo = simple_lower(c);
    targets.push_back(lo);
    add_extra_cases(lo, targets);
  }
  if (targets.empty()) return out;  // nothing cased: Python matches the set as written
  // Code points of the set that other code points lower-case to.
  for (const auto& entry : case_tables().by_lower) {
    if (contains(set, entry.first)) targets.push_back(entry.first);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // Each distinct target contributes itself, when it lowers to itself, and every code point
  // lowering to it.
  add_lowering_to(targets, out);
  return normalized(std::move(out));
}

// Python's white space (str.isspace), and the ASCII white space of re.ASCII.
const Ranges& space_ranges() {
  // Normalized once and shared by the set and category writers.
  static const Ranges r = normalized({{0x09, 0x0D}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
                                      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                                      {0x3000, 0x3000}});
  return r;
}
// Tab, line feed, vertical tab, form feed, carriage return and space.
const Ranges kAsciiSpace = {{0x09, 0x0D}, {0x20, 0x20}};
const Ranges kAsciiDigit = {{U'0', U'9'}};
const Ranges kAsciiWord = {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};

// ---- Output helpers -----------------------------------------------------------

bool is_ascii_alnum(char32_t c) { return c < 0x80 && (is_ascii_letter(c) || (c >= U'0' && c <= U'9')); }

// Anything but an ASCII letter or digit is written as \x{hex}, so ']', '-', '^' or '\' never
// appear raw inside a PCRE2 class. Example: '-' becomes \x{2d}.
void put_class_char(std::string& out, char32_t c) {
  if (is_ascii_alnum(c)) {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

// A two-code-point range is written as two members without a dash. Example: ['a','b'] gives "ab",
// ['a','c'] gives "a-c".
void put_ranges(std::string& out, const Ranges& r) {
  for (const auto& [lo, hi] : r) {
    put_class_char(out, lo);
    if (hi != lo) {
      if (hi != lo + 1) out += '-';
      put_class_char(out, hi);
    }
  }
}

std::string utf8(std::u32string_view s) { return encode(s); }

// ---- Parsed form --------------------------------------------------------------

constexpr std::uint64_t kMaxRepeat = 0xFFFFFFFFULL;  // Python's MAXREPEAT: "no upper bound"
// Counts above this are refused by Writer::repeat instead of being handed to PCRE2.
constexpr std::uint64_t kPcreMaxRepeat = 65535;

// Python's flag bits, as its parser combines them.
enum : unsigned {
  // Values follow Python's flag bits so that combine_flags and the flag checks apply its rules
  // unchanged.
  kTemplate = 1,
  kIgnoreCase = 2,
  kLocale = 4,
  kMultiline = 8,
  kDotAll = 16,
  kUnicode = 32,
  kVerbose = 64,
  kAscii = 256,
  // At most one of these may be active; a newly added one replaces the one inherited.
  kTypeFlags = kAscii | kLocale | kUnicode,
};

// Returns 0 for a letter that is not an inline flag, which parse_group uses to tell a flag group
// from an unknown extension.
unsigned flag_of(char32_t c) {
  switch (c) {
    case U'i': return kIgnoreCase;
    case U'L': return kLocale;
    case U'm': return kMultiline;
    case U's': return kDotAll;
    case U'x': return kVerbose;
    case U'a': return kAscii;
    case U't': return kTemplate;
    case U'u': return kUnicode;
    default: return 0;
  }
}

// Example: flags kUnicode|kIgnoreCase with add kAscii gives kIgnoreCase|kAscii; the inherited
// Unicode flag is dropped before the add.
unsigned combine_flags(unsigned flags, unsigned add, unsigned del) {
  if (add & kTypeFlags) flags &= ~kTypeFlags;
  return (flags | add) & ~del;
}

// Each Node uses only the fields its op names; the rest keep their defaults.
enum class Op {
  literal,
  any,
  in,        // a set: items, negate
  at,        // kind: A Z b B ^ $
  branch,    // alts
  group,     // body; group > 0 for a capture; add/del flags
  atomic,    // body
  repeat,    // body, min, max, kind
  groupref,  // group
  condition, // group, alts[0] yes, alts[1] no (when has_no)
  assert_,   // body, behind, negative
};

struct SetItem {
  enum class Kind { range, category } kind = Kind::range;
  // Read only when kind is range.
  char32_t lo = 0, hi = 0;  // a range; a single character is lo == hi
  // Read only when kind is category.
  char category = 0;        // d D s S w W
  bool operator==(const SetItem&) const = default;
};

struct Node;
using Seq = std::vector<Node>;

struct Node {
  Op op = Op::literal;
  char32_t c = 0;
  // For at, the anchor letter. For repeat, '?' for lazy, '+' for possessive, 0 for greedy.
  char kind = 0;
  std::vector<SetItem> items;
  bool negate = false;
  std::vector<Seq> alts;
  Seq body;
  std::size_t group = 0;
  unsigned add_flags = 0, del_flags = 0;
  // Repeat bounds; max equal to kMaxRepeat means unbounded.
  std::uint64_t min = 0, max = 0;
  bool behind = false, has_no = false;
};

using Width = std::pair<std::uint64_t, std::uint64_t>;

// Results cap at kMaxRepeat + 1, one past Python's limit. Both inputs stay near 2^32, so the
// 64-bit sum cannot overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kMaxRepeat + 1); }
// The division test catches products that would exceed the cap before multiplying. Example: a = b
// = 2^20 gives (2^32) / 2^20 = 4096 < b, so the cap is returned.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > (kMaxRepeat + 1) / a) return kMaxRepeat + 1;
  return std::min(a * b, kMaxRepeat + 1);
}

struct State {
  unsigned flags = 0;
  // Entry 0 is an empty placeholder for group 0, so indexes equal group numbers.
  std::vector<std::string> names{std::string()};
  std::vector<std::optional<Width>> widths{std::nullopt};  // by group; set once the group is closed
  // The group count when the outermost look-behind opened; groups numbered at or above it were
  // defined inside that look-behind.
  std::optional<std::size_t> lookbehind_groups;
  // Numeric conditions may name a group opened later, so they are checked only after the whole
  // pattern is parsed.
  std::vector<std::pair<std::size_t, std::size_t>> condition_refs;  // group, position
  // Includes the group 0 placeholder; translate_pattern subtracts one.
  std::size_t groups() const { return widths.size(); }
};

Width width_of(const Seq& seq, const State& state);

// Minimum and maximum number of code points a node can consume.
Width width_of(const Node& n, const State& state) {
  switch (n.op) {
    case Op::literal: case Op::any: case Op::in:
      return {1, 1};
    case Op::branch: {
      // Minimum and maximum start at opposite extremes so the first alternative sets both.
      std::uint64_t lo = kMaxRepeat - 1, hi = 0;
      for (const auto& alt : n.alts) {
        const auto [l, h] = width_of(alt, state);
        lo = std::min(lo, l);
        hi = std::max(hi, h);
      }
      return {lo, hi};
    }
    case Op::group: case Op::atomic:
      return width_of(n.body, state);
    case Op::repeat: {
      const auto [l, h] = width_of(n.body, state);
      // Example: (?:ab){2,3} has body width {2,2} and gives {4,6}. An unbounded max times a
      // nonzero width saturates.
      return {sat_mul(l, n.min), sat_mul(h, n.max)};
    }
    case Op::groupref:
      // An open group counts as width zero.
      return state.widths[n.group].value_or(Width{0, 0});
    case Op::condition: {
      auto [lo, hi] = width_of(n.alts[0], state);
      if (n.has_no) {
        const auto [l, h] = width_of(n.alts[1], state);
        lo = std::min(lo, l);
        hi = std::max(hi, h);
      } else {
        // Without a no-branch the condition can match nothing, so its minimum is zero.
        lo = 0;
      }
      return {lo, hi};
    }
    case Op::at: case Op::assert_:
      return {0, 0};
  }
  return {0, 0};
}

Width width_of(const Seq& seq, const State& state) {
  std::uint64_t lo = 0, hi = 0;
  for (const auto& n : seq) {
    const auto [l, h] = width_of(n, state);
    lo = sat_add(lo, l);
    hi = sat_add(hi, h);
  }
  // Clamps to Python's caps: a minimum of at most MAXREPEAT − 1 and a maximum of at most
  // MAXREPEAT. Example: a* has body {1,1}, and the repeat's maximum saturates and then clamps to
  // kMaxRepeat, meaning unbounded.
  return {std::min(lo, kMaxRepeat - 1), std::min(hi, kMaxRepeat)};
}

// ---- Reading Python's syntax ----------------------------------------------------

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_octal(char32_t c) { return c >= U'0' && c <= U'7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

// Quoted text used in error messages.
std::string repr(std::u32string_view s) { return fmt::format("'{}'", utf8(s)); }

// Python's sre_parse.Tokenizer: a token is one code point, or a backslash and
// the code point after it.
class Source {
 public:
  // Reading the first token in the constructor means a pattern that is just a lone backslash fails
  // before parsing starts.
  Source(std::u32string_view text, std::string_view original) : s_(text), original_(original) { advance(); }

  // Empty at the end of the pattern; an escape token has size 2.
  std::u32string_view next() const { return next_; }
  bool at_end() const { return next_.empty(); }
  // A backslash token never equals a single character, so an escaped ")" never counts as ")".
  bool next_is(char32_t c) const { return next_.size() == 1 && next_[0] == c; }
  bool next_in(bool (*pred)(char32_t)) const { return next_.size() == 1 && pred(next_[0]); }

  bool match(char32_t c) {
    if (!next_is(c)) return false;
    advance();
    return true;
  }
  std::u32string_view get() {
    const auto tok = next_;
    advance();
    return tok;
  }
  // Takes at most `n` tokens. Escape tokens have size 2 and so never satisfy `pred`.
  std::u32string getwhile(int n, bool (*pred)(char32_t)) {
    std::u32string out;
    for (int k = 0; k < n && next_in(pred); ++k) out += get();
    return out;
  }
  // Consumes the terminator. An empty name or a missing terminator is an error whose position
  // points back at the name.
  std::u32string getuntil(char32_t terminator, std::string_view name) {
    std::u32string out;
    while (true) {
      const auto c = get();
      if (c.empty()) {
        if (out.empty()) error(fmt::format("missing {}", name));
        error(fmt::format("missing {}, unterminated name", utf8(std::u32string(1, terminator))), out.size());
      }
      if (c.size() == 1 && c[0] == terminator) {
        if (out.empty()) error(fmt::format("missing {}", name), 1);
        break;
      }
      out += c;
    }
    return out;
  }
  // `index_` is already past the current token, so subtracting its size gives where that token
  // begins.
  std::size_t tell() const { return index_ - next_.size(); }
  // Rewinds and reads the token at `index` again.
  void seek(std::size_t index) {
    index_ = index;
    advance();
  }

  // Positions count code points of the decoded pattern, not bytes of the UTF-8 text.
  [[noreturn]] void error_at(std::string_view message, std::size_t position) const {
    throw RegexError(fmt::format("The regular expression '{}' is invalid: {} at position {}. Fix the pattern and retry.",
                                 original_, message, position));
  }
  [[noreturn]] void error(std::string_view message, std::size_t offset = 0) const {
    // `offset` moves the reported position back from the current token to the start of the
    // offending text.
    error_at(message, tell() - offset);
  }

 private:
  // A backslash always takes the next code point as part of the token, so a trailing backslash is
  // an error at its own position.
  void advance() {
    std::size_t index = index_;
    if (index >= s_.size()) {
      next_ = {};
      return;
    }
    std::size_t len = 1;
    if (s_[index] == U'\\') {
      if (index + 1 >= s_.size()) error_at("bad escape (end of pattern)", s_.size() - 1);
      len = 2;
    }
    next_ = s_.substr(index, len);
    index_ = index + len;
  }

  std::u32string_view s_;
  std::string_view original_;
  std::size_t index_ = 0;
  std::u32string_view next_;
};

bool is(std::u32string_view tok, char32_t c) { return tok.size() == 1 && tok[0] == c; }

// `letter` holds the category or anchor letter, and `group` the referenced group number.
struct Escape {
  enum class Kind { literal, category, at, groupref } kind = Kind::literal;
  char32_t c = 0;
  char letter = 0;
  std::size_t group = 0;
};

// Shared by both readers. `escape` checks \b as a word boundary first, so here 'b' is a backspace
// only inside sets.
std::optional<char32_t> simple_escape(char32_t e) {
  switch (e) {
    case U'a': return 0x07;
    case U'b': return 0x08;
    case U'f': return 0x0C;
    case U'n': return 0x0A;
    case U'r': return 0x0D;
    case U't': return 0x09;
    case U'v': return 0x0B;
    case U'\\': return U'\\';
    default: return std::nullopt;
  }
}

bool is_category_letter(char32_t e) {
  return e == U'd' || e == U'D' || e == U's' || e == U'S' || e == U'w' || e == U'W';
}

// \x, \u, \U and \N, shared by both escape readers.
std::optional<char32_t> code_escape(Source& source, std::u32string escape) {
  const char32_t c = escape[1];
  const int digits = c == U'x' ? 2 : c == U'u' ? 4 : c == U'U' ? 8 : 0;
  if (digits != 0) {
    escape += source.getwhile(digits, is_hex);
    // Too few digits is an error. Example: "\x4" followed by a non-hex character has size 3, not
    // 4.
    if (escape.size() != static_cast<std::size_t>(digits) + 2) {
      source.error(fmt::format("incomplete escape {}", utf8(escape)), escape.size());
    }
    std::uint32_t value = 0;
    for (std::size_t k = 2; k < escape.size(); ++k) {
      const char32_t h = escape[k];
      // OR-ing with 0x20 lower-cases an ASCII hex letter. Example: 'F' (0x46) becomes 'f' (0x66),
      // which gives 15.
      value = value * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - U'0' : (h | 0x20) - U'a' + 10);
    }
    // \U can name values past Unicode, such as \U00110000.
    if (value > kMaxCode) source.error(fmt::format("bad escape {}", utf8(escape)), escape.size());
    return static_cast<char32_t>(value);
  }
  if (c == U'N') {
    if (!source.match(U'{')) source.error("missing {");
    const auto name = source.getuntil(U'}', "character name");
    // The name is read first so the message can quote it. The offset name.size() + 4 covers "\N",
    // "{" and "}", pointing at the backslash.
    source.error(fmt::format("named characters (\\N{{{}}}) are not supported; write the character or \\uXXXX instead",
                             utf8(name)),
                 name.size() + 4);
  }
  return std::nullopt;
}

// Inside a set there are no anchors or backreferences: digits start octal escapes of up to three
// digits.
Escape class_escape(Source& source, std::u32string_view token) {
  std::u32string escape(token);
  const char32_t c = escape[1];
  if (auto lit = simple_escape(c)) return {Escape::Kind::literal, *lit};
  if (is_category_letter(c)) return {Escape::Kind::category, 0, static_cast<char>(c)};
  if (auto code = code_escape(source, escape)) return {Escape::Kind::literal, *code};
  if (is_octal(c)) {
    escape += source.getwhile(2, is_octal);
    std::uint32_t value = 0;
    // Example: "[\101]" reads octal 101, which is 65.
    for (std::size_t k = 1; k < escape.size(); ++k) value = value * 8 + static_cast<std::uint32_t>(escape[k] - U'0');
    // Three octal digits can reach 0o777, which is 511; anything above 0o377 is refused.
    if (value > 0377) {
      source.error(fmt::format("octal escape value {} outside of range 0-0o377", utf8(escape)), escape.size());
    }
    return {Escape::Kind::literal, value};
  }
  // An unknown ASCII letter, or a digit 8 or 9, is an error; any other escaped character stands
  // for itself.
  if (is_digit(c) || (c < 0x80 && is_ascii_letter(c))) {
    source.error(fmt::format("bad escape {}", utf8(escape)), escape.size());
  }
  return {Escape::Kind::literal, c};
}

// Inside a look-behind, a reference must name a group closed before that look-behind began.
void check_lookbehind_group(const State& state, std::size_t group, const Source& source) {
  if (!state.lookbehind_groups) return;
  if (!(group < state.groups() && state.widths[group])) source.error("cannot refer to an open group");
  if (group >= *state.lookbehind_groups) {
    source.error("cannot refer to group defined in the same lookbehind subpattern");
  }
}

Escape escape(Source& source, std::u32string_view token, const State& state) {
  std::u32string escape(token);
  const char32_t c = escape[1];
  switch (c) {
    case U'A': case U'Z': case U'b': case U'B':
      return {Escape::Kind::at, 0, static_cast<char>(c)};
    default:
      break;
  }
  if (is_category_letter(c)) return {Escape::Kind::category, 0, static_cast<char>(c)};
  if (auto lit = simple_escape(c)) return {Escape::Kind::literal, *lit};
  if (auto code = code_escape(source, escape)) return {Escape::Kind::literal, *code};
  // \0 is always octal, taking at most two more octal digits. The highest value, \077, is 63, so
  // no range check is needed.
  if (c == U'0') {
    escape += source.getwhile(2, is_octal);
    std::uint32_t value = 0;
    for (std::size_t k = 1; k < escape.size(); ++k) value = value * 8 + static_cast<std::uint32_t>(escape[k] - U'0');
    return {Escape::Kind::literal, value};
  }
  // Follows Python's rule. Two digits followed by a third octal digit, where the first two are
  // octal, form an octal escape; otherwise one or two digits are a decimal group number. Example:
  // \123 is 83, while \12 followed by 'x' refers to group 12.
  if (is_digit(c)) {
    // An octal escape or a group reference.
    if (source.next_in(is_digit)) {
      escape += source.get();
      if (is_octal(escape[1]) && is_octal(escape[2]) && source.next_in(is_octal)) {
        escape += source.get();
        const std::uint32_t value = static_cast<std::uint32_t>((escape[1] - U'0') * 64 + (escape[2] - U'0') * 8 +
                                                               (escape[3] - U'0'));
        if (value > 0377) {
          source.error(fmt::format("octal escape value {} outside of range 0-0o377", utf8(escape)), escape.size());
        }
        return {Escape::Kind::literal, value};
      }
    }
    std::size_t group = 0;
    // Sums the one or two digits read so far as a decimal number.
    for (std::size_t k = 1; k < escape.size(); ++k) group = group * 10 + static_cast<std::size_t>(escape[k] - U'0');
    if (group < state.groups()) {
      // Example: (a\1) refers to group 1 while it is still open.
      if (!state.widths[group]) source.error("cannot refer to an open group", escape.size());
      check_lookbehind_group(state, group, source);
      return {Escape::Kind::groupref, 0, 0, group};
    }
    // Example: \5 in a pattern with two groups.
    source.error(fmt::format("invalid group reference {}", group), escape.size() - 1);
  }
  if (c < 0x80 && is_ascii_letter(c)) source.error(fmt::format("bad escape {}", utf8(escape)), escape.size());
  return {Escape::Kind::literal, c};
}

// Characters that have a meaning when not escaped; everything else is a literal.
constexpr std::u32string_view kSpecialChars = U".\\[{()*+?^$|";
constexpr std::u32string_view kRepeatChars = U"*+?{";

// Only ASCII white space is skipped in verbose mode.
bool is_verbose_space(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }

class Parser {
 public:
  Parser(std::u32string_view text, std::string_view original, unsigned flags)
      : source_(text, original) {
    state_.flags = flags;
  }

  // Inline global flags update state_.flags during parsing, so UNICODE is defaulted only
  // afterwards. Having both ASCII and UNICODE then is an error.
  Seq parse() {
    Seq p = parse_sub((state_.flags & kVerbose) != 0, 0);
    if (!(state_.flags & kAscii)) {
      state_.flags |= kUnicode;
    } else if (state_.flags & kUnicode) {
      source_.error_at("ASCII and UNICODE flags are incompatible", 0);
    }
    // Leftover input can only start with ')', since that is what stopped the top-level parse.
    if (!source_.at_end()) source_.error("unbalanced parenthesis");
    // All groups are known now, so numeric condition references are finally checked against the
    // count.
    for (const auto& [group, position] : state_.condition_refs) {
      if (group >= state_.groups()) source_.error_at(fmt::format("invalid group reference {}", group), position);
    }
    return p;
  }

  State& state() { return state_; }

 private:
  // At the top level, a global "(?x)" met in one alternative turns verbose mode on for the
  // alternatives after it.
  Seq parse_sub(bool verbose, int nested) {
    std::vector<Seq> items;
    while (true) {
      // `first` is true only for the first alternative of the whole pattern, the one place global
      // flags are accepted.
      items.push_back(parse(verbose, nested + 1, nested == 0 && items.empty()));
      if (!source_.match(U'|')) break;
      if (nested == 0) verbose = (state_.flags & kVerbose) != 0;
    }
    if (items.size() == 1) return std::move(items[0]);
    // Alternatives of single characters or sets become one set, as in Python.
    std::vector<SetItem> set;
    bool as_set = true;
    for (const auto& item : items) {
      if (item.size() != 1) {
        as_set = false;
        break;
      }
      const Node& n = item[0];
      if (n.op == Op::literal) {
        set.push_back({SetItem::Kind::range, n.c, n.c});
      } else if (n.op == Op::in && !n.negate) {
        set.insert(set.end(), n.items.begin(), n.items.end());
      } else {
        as_set = false;
        break;
      }
    }
    Node n;
    if (as_set) {
      n.op = Op::in;
      n.items = std::move(set);
    } else {
      n.op = Op::branch;
      n.alts = std::move(items);
    }
    Seq out;
    out.push_back(std::move(n));
    return out;
  }

  // Stops before '|' or ')' without consuming it; the callers consume it.
  Seq parse(bool verbose, int nested, bool first) {
    Seq sub;
    while (true) {
      const auto tok = source_.next();
      if (tok.empty()) break;
      if (is(tok, U'|') || is(tok, U')')) break;
      source_.get();
      // Escaped white space and escaped '#' are two-character tokens and stay literal.
      if (verbose) {
        if (tok.size() == 1 && is_verbose_space(tok[0])) continue;
        if (is(tok, U'#')) {
          while (true) {
            const auto t = source_.get();
            if (t.empty() || is(t, U'\n')) break;
          }
          continue;
        }
      }
      if (tok.size() == 2) {
        const Escape e = escape(source_, tok, state_);
        Node n;
        switch (e.kind) {
          case Escape::Kind::literal:
            n.op = Op::literal;
            n.c = e.c;
            break;
          case Escape::Kind::category:
            n.op = Op::in;
            n.items.push_back({SetItem::Kind::category, 0, 0, e.letter});
            break;
          case Escape::Kind::at:
            n.op = Op::at;
            n.kind = e.letter;
            break;
          case Escape::Kind::groupref:
            n.op = Op::groupref;
            n.group = e.group;
            break;
        }
        sub.push_back(std::move(n));
        continue;
      }
      const char32_t c = tok[0];
      if (kSpecialChars.find(c) == std::u32string_view::npos) {
        Node n;
        n.c = c;
        sub.push_back(std::move(n));
      } else if (c == U'[') {
        sub.push_back(parse_set());
      } else if (kRepeatChars.find(c) != std::u32string_view::npos) {
        // Returns false only for a '{' that does not form a count; it then becomes a literal.
        if (!parse_repeat(c, sub)) {
          Node n;
          n.c = c;
          sub.push_back(std::move(n));
        }
      } else if (c == U'.') {
        Node n;
        n.op = Op::any;
        sub.push_back(std::move(n));
      } else if (c == U'(') {
        // The group may have set global flags, so verbose mode is recomputed.
        if (parse_group(sub, verbose, nested, first)) verbose = (state_.flags & kVerbose) != 0;
      } else {  // ^ or $
        Node n;
        n.op = Op::at;
        n.kind = static_cast<char>(c);
        sub.push_back(std::move(n));
      }
    }
    // Non-capturing groups without flags join the sequence.
    Seq out;
    for (auto& n : sub) {
      // Non-capturing groups without flags disappear here. Capturing, flagged and atomic groups
      // keep their node.
      if (n.op == Op::group && n.group == 0 && n.add_flags == 0 && n.del_flags == 0) {
        for (auto& inner : n.body) out.push_back(std::move(inner));
      } else {
        out.push_back(std::move(n));
      }
    }
    return out;
  }

  Node parse_set() {
    // Position of the '['.
    const std::size_t here = source_.tell() - 1;
    std::vector<SetItem> set;
    const bool negate = source_.match(U'^');
    while (true) {
      auto tok = source_.get();
      if (tok.empty()) source_.error("unterminated character set", source_.tell() - here);
      // A ']' right after '[' or '[^' is a literal member. Example: "[]a]" holds ']' and 'a'.
      if (is(tok, U']') && !set.empty()) break;
      Escape code1;
      if (tok.size() == 2) {
        code1 = class_escape(source_, tok);
      } else {
        code1 = {Escape::Kind::literal, tok[0]};
      }
      if (source_.match(U'-')) {
        const auto that = source_.get();
        if (that.empty()) source_.error("unterminated character set", source_.tell() - here);
        // A '-' just before ']' is a literal. Example: "[a-]" holds 'a' and '-'.
        if (is(that, U']')) {
          set.push_back(as_item(code1));
          set.push_back({SetItem::Kind::range, U'-', U'-'});
          break;
        }
        Escape code2 = that.size() == 2 ? class_escape(source_, that) : Escape{Escape::Kind::literal, that[0]};
        // Example: [\d-z] and [z-a] are errors; the offset points back at the start of the range.
        if (code1.kind != Escape::Kind::literal || code2.kind != Escape::Kind::literal || code2.c < code1.c) {
          source_.error(fmt::format("bad character range {}-{}", utf8(tok), utf8(that)), tok.size() + 1 + that.size());
        }
        set.push_back({SetItem::Kind::range, code1.c, code2.c});
      } else {
        set.push_back(as_item(code1));
      }
    }
    Node n;
    n.op = Op::in;
    n.items = std::move(set);
    n.negate = negate;
    return n;
  }

  static SetItem as_item(const Escape& e) {
    if (e.kind == Escape::Kind::category) return {SetItem::Kind::category, 0, 0, e.letter};
    return {SetItem::Kind::range, e.c, e.c};
  }

  // False when '{' turns out to be a literal.
  bool parse_repeat(char32_t c, Seq& sub) {
    // Position just after the repeat character.
    const std::size_t here = source_.tell();
    std::uint64_t min = 0, max = kMaxRepeat;
    if (c == U'?') {
      max = 1;
    } else if (c == U'+') {
      min = 1;
    } else if (c == U'{') {
      // "{}" is two literal characters.
      if (source_.next_is(U'}')) return false;
      std::u32string lo, hi;
      while (source_.next_in(is_digit)) lo += source_.get();
      if (source_.match(U',')) {
        while (source_.next_in(is_digit)) hi += source_.get();
      } else {
        hi = lo;
      }
      if (!source_.match(U'}')) {
        // Example: "a{1,x}" rewinds to just after the '{', so the rest is read again as literals.
        source_.seek(here);
        return false;
      }
      // Checking after every digit means a long digit string errors before 64 bits could overflow.
      const auto number = [&](const std::u32string& digits) {
        std::uint64_t v = 0;
        for (char32_t d : digits) {
          v = v * 10 + static_cast<std::uint64_t>(d - U'0');
          if (v >= kMaxRepeat) source_.error("the repetition number is too large");
        }
        return v;
      };
      // "{,3}" keeps min 0, and "{2,}" keeps max unbounded.
      if (!lo.empty()) min = number(lo);
      if (!hi.empty()) {
        max = number(hi);
        if (max < min) source_.error("min repeat greater than max repeat", source_.tell() - here);
      }
    }
    // The error points at the repeat character itself.
    if (sub.empty() || sub.back().op == Op::at) source_.error("nothing to repeat", source_.tell() - here + 1);
    // Example: "a**". A '?' or '+' straight after a repeat is taken below as its kind, so "a*?"
    // never reaches this check.
    if (sub.back().op == Op::repeat) source_.error("multiple repeat", source_.tell() - here + 1);
    Node n;
    n.op = Op::repeat;
    n.min = min;
    n.max = max;
    Node& item = sub.back();
    // (?:ab)* repeats the body [a, b] directly instead of a group node.
    if (item.op == Op::group && item.group == 0 && item.add_flags == 0 && item.del_flags == 0) {
      n.body = std::move(item.body);
    } else {
      n.body.push_back(std::move(item));
    }
    n.kind = source_.match(U'?') ? '?' : source_.match(U'+') ? '+' : 0;
    // The repeat replaces the last item in place.
    item = std::move(n);
    return true;
  }

  void check_name(const std::u32string& name, std::size_t offset) {
    if (!is_identifier(name)) source_.error(fmt::format("bad character in group name {}", repr(name)), name.size() + offset);
  }

  // True when the group set global flags.
  bool parse_group(Seq& sub, bool verbose, int nested, bool first) {
    // Position of the '('.
    const std::size_t start = source_.tell() - 1;
    bool capture = true, atomic = false;
    std::optional<std::u32string> name;
    unsigned add_flags = 0, del_flags = 0;
    if (source_.match(U'?')) {
      const auto tok = source_.get();
      if (tok.empty()) source_.error("unexpected end of pattern");
      const char32_t c = tok.size() == 1 ? tok[0] : 0;
      if (c == U'P') {
        if (source_.match(U'<')) {
          name = source_.getuntil(U'>', "group name");
          check_name(*name, 1);
        } else if (source_.match(U'=')) {
          const auto ref = source_.getuntil(U')', "group name");
          check_name(ref, 1);
          // Entry 0 is the empty placeholder; the empty-name test keeps it from matching.
          const auto it = std::find(state_.names.begin(), state_.names.end(), utf8(ref));
          if (ref.empty() || it == state_.names.end()) {
            source_.error(fmt::format("unknown group name {}", repr(ref)), ref.size() + 1);
          }
          const auto gid = static_cast<std::size_t>(it - state_.names.begin());
          // Example: (?P<a>(?P=a)).
          if (!state_.widths[gid]) source_.error("cannot refer to an open group", ref.size() + 1);
          check_lookbehind_group(state_, gid, source_);
          Node n;
          n.op = Op::groupref;
          n.group = gid;
          sub.push_back(std::move(n));
          return false;
        } else {
          const auto next = source_.get();
          if (next.empty()) source_.error("unexpected end of pattern");
          source_.error(fmt::format("unknown extension ?P{}", utf8(next)), next.size() + 2);
        }
      } else if (c == U':') {
        capture = false;
      } else if (c == U'#') {
        // Reads tokens up to the first single ')', so an escaped ')' does not end the comment.
        while (true) {
          if (source_.at_end()) source_.error("missing ), unterminated comment", source_.tell() - start);
          if (is(source_.get(), U')')) break;
        }
        return false;
      } else if (c == U'=' || c == U'!' || c == U'<') {
        bool behind = false;
        char32_t kind = c;
        // Saved so that a look-behind nested in another keeps the outer boundary, and only the
        // outermost one clears it.
        std::optional<std::size_t> outer_lookbehind = state_.lookbehind_groups;
        if (c == U'<') {
          const auto next = source_.get();
          if (next.empty()) source_.error("unexpected end of pattern");
          if (!is(next, U'=') && !is(next, U'!')) {
            source_.error(fmt::format("unknown extension ?<{}", utf8(next)), next.size() + 2);
          }
          kind = next[0];
          behind = true;
          if (!state_.lookbehind_groups) state_.lookbehind_groups = state_.groups();
        }
        Seq p = parse_sub(verbose, nested + 1);
        // Lookahead bodies keep any look-behind scope they were parsed in.
        if (behind && !outer_lookbehind) state_.lookbehind_groups.reset();
        if (!source_.match(U')')) source_.error("missing ), unterminated subpattern", source_.tell() - start);
        Node n;
        n.op = Op::assert_;
        n.behind = behind;
        n.negate = kind == U'!';
        n.body = std::move(p);
        sub.push_back(std::move(n));
        return false;
      } else if (c == U'(') {
        parse_condition(sub, verbose, nested, start);
        return false;
      } else if (c == U'>') {
        capture = false;
        atomic = true;
      } else if (c != 0 && (flag_of(c) != 0 || c == U'-')) {
        const auto flags = parse_flags(c);
        if (!flags) {
          if (!first || !sub.empty()) {
            source_.error("global flags not at the start of the expression", source_.tell() - start);
          }
          // A global flag group adds no node; its flags are already in state_.flags.
          return true;
        }
        add_flags = flags->first;
        del_flags = flags->second;
        capture = false;
      } else {
        source_.error(fmt::format("unknown extension ?{}", utf8(tok)), tok.size() + 1);
      }
    }
    std::size_t group = 0;
    if (capture) {
      // New groups are numbered in the order their '(' is met.
      group = state_.groups();
      // An empty width marks the group as open until it closes.
      state_.widths.emplace_back();
      const std::string group_name = name ? utf8(*name) : std::string();
      if (name) {
        const auto it = std::find(state_.names.begin(), state_.names.end(), group_name);
        if (it != state_.names.end()) {
          source_.error(fmt::format("redefinition of group name {} as group {}; was group {}", repr(*name), group,
                                    it - state_.names.begin()),
                        name->size() + 1);
        }
      }
      // Unnamed groups push an empty name so names stay indexed by group number.
      state_.names.push_back(group_name);
    }
    // "(?x:" turns verbose mode on for the group and "(?-x:" turns it off.
    const bool sub_verbose = (verbose || (add_flags & kVerbose)) && !(del_flags & kVerbose);
    Seq p = parse_sub(sub_verbose, nested + 1);
    if (!source_.match(U')')) source_.error("missing ), unterminated subpattern", source_.tell() - start);
    // Recording the width on close is what marks the group as closed for later references and
    // look-behind checks.
    if (group != 0) state_.widths[group] = width_of(p, state_);
    Node n;
    n.op = atomic ? Op::atomic : Op::group;
    n.group = group;
    n.add_flags = add_flags;
    n.del_flags = del_flags;
    n.body = std::move(p);
    sub.push_back(std::move(n));
    return false;
  }

  void parse_condition(Seq& sub, bool verbose, int nested, std::size_t start) {
    const auto condname = source_.getuntil(U')', "group name");
    std::size_t condgroup = 0;
    if (is_identifier(condname)) {
      // The search skips the empty placeholder of group 0.
      const auto it = std::find(state_.names.begin() + 1, state_.names.end(), utf8(condname));
      if (it == state_.names.end()) {
        source_.error(fmt::format("unknown group name {}", repr(condname)), condname.size() + 1);
      }
      condgroup = static_cast<std::size_t>(it - state_.names.begin());
    } else {
      // Numbers follow Python's int(); example: "(?(1)a|b)" refers to group 1.
      const long long number = python_group_number(condname);
      if (number < 0) {
        source_.error(fmt::format("bad character in group name {}", repr(condname)), condname.size() + 1);
      }
      if (number == 0) source_.error("bad group number", condname.size() + 1);
      if (static_cast<std::uint64_t>(number) >= 1073741823ULL) {
        source_.error(fmt::format("invalid group reference {}", number), condname.size() + 1);
      }
      condgroup = static_cast<std::size_t>(number);
      // The recorded position points at the first character of the number, for the error parse()
      // may raise later.
      state_.condition_refs.emplace_back(condgroup, source_.tell() - condname.size() - 1);
    }
    check_lookbehind_group(state_, condgroup, source_);
    Node n;
    n.op = Op::condition;
    n.group = condgroup;
    // `parse` stops at '|' or ')', which separates the yes-branch from the no-branch.
    n.alts.push_back(parse(verbose, nested + 1, false));
    if (source_.match(U'|')) {
      n.alts.push_back(parse(verbose, nested + 1, false));
      n.has_no = true;
      // A third branch is refused, as Python does.
      if (source_.next_is(U'|')) source_.error("conditional backref with more than two branches");
    }
    if (!source_.match(U')')) source_.error("missing ), unterminated subpattern", source_.tell() - start);
    sub.push_back(std::move(n));
  }

  // Python's _parse_flags: nothing for global flags "(?x)", else the flags
  // added and removed by "(?x-i:".
  std::optional<std::pair<unsigned, unsigned>> parse_flags(char32_t c) {
    // Collects the flags named before and after '-'.
    unsigned add = 0, del = 0;
    const auto letter = [](std::u32string_view tok) -> char32_t { return tok.size() == 1 ? tok[0] : 0; };
    const auto not_flag_message = [](char32_t ch, std::string_view other) {
      // Letters that are not flags get "unknown flag"; other characters get the message about what
      // was expected.
      const bool alpha = ch != 0 && utf8proc_category(static_cast<utf8proc_int32_t>(ch)) >= UTF8PROC_CATEGORY_LU &&
                         utf8proc_category(static_cast<utf8proc_int32_t>(ch)) <= UTF8PROC_CATEGORY_LO;
      return alpha ? std::string("unknown flag") : std::string(other);
    };
    if (c != U'-') {
      while (true) {
        const unsigned flag = flag_of(c);
        if (c == U'L') source_.error("bad inline flags: cannot use 'L' flag with a str pattern");
        if (c == U't') source_.error("the TEMPLATE flag (?t) is not supported");
        add |= flag;
        // Example: (?au) combines two type flags.
        if ((flag & kTypeFlags) && (add & kTypeFlags) != flag) {
          source_.error("bad inline flags: flags 'a', 'u' and 'L' are incompatible");
        }
        const auto tok = source_.get();
        if (tok.empty()) source_.error("missing -, : or )");
        c = letter(tok);
        if (c == U')' || c == U'-' || c == U':') break;
        if (flag_of(c) == 0) source_.error(not_flag_message(c, "missing -, : or )"), tok.size());
      }
    }
    // A ')' means global flags: they are merged into the pattern's flags and no pair is returned.
    if (c == U')') {
      state_.flags |= add;
      return std::nullopt;
    }
    if (c == U'-') {
      const auto tok = source_.get();
      if (tok.empty()) source_.error("missing flag");
      c = letter(tok);
      if (flag_of(c) == 0) source_.error(not_flag_message(c, "missing flag"), tok.size());
      while (true) {
        const unsigned flag = flag_of(c);
        // ASCII, UNICODE and LOCALE can be turned on but never off.
        if (flag & kTypeFlags) source_.error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
        if (c == U't') source_.error("the TEMPLATE flag (?t) is not supported");
        del |= flag;
        const auto next = source_.get();
        if (next.empty()) source_.error("missing :");
        c = letter(next);
        if (c == U':') break;
        if (flag_of(c) == 0) source_.error(not_flag_message(c, "missing :"), next.size());
      }
    }
    // Example: (?i-i:...).
    if (add & del) source_.error("bad inline flags: flag turned on and off", 1);
    return std::make_pair(add, del);
  }

  Source source_;
  State state_;
};

// ---- Writing PCRE2 syntax -------------------------------------------------------

class Writer {
 public:
  // Holds a reference to the parser's State, which must outlive the Writer.
  Writer(const State& state, std::string_view pattern) : state_(state), pattern_(pattern) {}

  void seq(const Seq& s, unsigned flags) {
    for (const auto& n : s) node(n, flags);
  }

  // The PCRE2 pattern built so far.
  std::string out;
  // Set when a caseless backreference is written; the caller must then run PCRE2 callouts with
  // backreference_callout.
  bool callouts = false;

 private:
  static bool ascii(unsigned flags) { return (flags & kAscii) != 0; }

  // A cased character under IGNORECASE becomes a class of every code point with the same simple
  // lower case, plus the extra pairs. Example: ASCII 'a' gives "Aa" inside brackets.
  void literal(char32_t c, unsigned flags) {
    if (flags & kIgnoreCase) {
      const bool cased = ascii(flags) ? is_ascii_letter(c) : is_cased(c);
      if (cased) {
        Ranges r;
        if (ascii(flags)) {
          r = normalized({{c, c}, {c ^ 0x20, c ^ 0x20}});
        } else {
          const char32_t lo = simple_lower(c);
          std::vector<char32_t> targets{lo};
          add_extra_cases(lo, targets);
          add_lowering_to(targets, r);
          r = normalized(std::move(r));
        }
        put_set(r, "", false);
        return;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      put_set({{c, c}}, "", false);
    } else if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else if (c < 0x80 && c > 0x20 && c != 0x7F) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }

  void put_set(const Ranges& set, const std::string& escapes, bool negate) {
    // UTF-8 text holds no surrogates, and PCRE2 refuses them in a pattern.
    Ranges r;
    // Splits ranges around the surrogate block. Example: [0xD000, 0xE100] becomes [0xD000, 0xD7FF]
    // and [0xE000, 0xE100].
    for (const auto& [lo, hi] : set) {
      if (lo < 0xD800) r.emplace_back(lo, std::min<char32_t>(hi, 0xD7FF));
      if (hi > 0xDFFF) r.emplace_back(std::max<char32_t>(lo, 0xE000), hi);
    }
    if (r.empty() && escapes.empty()) {
      // An empty set never matches; a negated empty set matches any code point, newline included.
      out += negate ? "(?s:.)" : "[^\\x{0}-\\x{10ffff}]";
      return;
    }
    // A single code point needs no brackets.
    if (!negate && escapes.empty() && r.size() == 1 && r[0].first == r[0].second) {
      put_class_char_outside(r[0].first);
      return;
    }
    out += negate ? "[^" : "[";
    put_ranges(out, r);
    out += escapes;
    out += ']';
  }

  void put_class_char_outside(char32_t c) {
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }

  // A set: ranges spelt out (case-folded when asked), Unicode \d \w kept as
  // PCRE2 escapes (the same classes as Python's in UCP mode).
  void set(const std::vector<SetItem>& items, bool negate, unsigned flags) {
    Ranges ranges, categories;
    std::string escapes;
    for (const auto& item : items) {
      if (item.kind == SetItem::Kind::range) {
        ranges.emplace_back(item.lo, item.hi);
        continue;
      }
      const char letter = item.category;
      const bool negated = letter == 'D' || letter == 'S' || letter == 'W';
      // OR-ing with 0x20 maps the uppercase letter to its base. Example: 'D' (0x44) becomes 'd'
      // (0x64).
      const char base = static_cast<char>(letter | 0x20);
      if (base == 's' || ascii(flags)) {
        const Ranges& r = base == 's' ? (ascii(flags) ? kAsciiSpace : space_ranges())
                          : base == 'd' ? kAsciiDigit
                                        : kAsciiWord;
        // \S, and \D or \W under ASCII, become the complement of the positive ranges.
        const Ranges add = negated ? complement(r) : r;
        categories.insert(categories.end(), add.begin(), add.end());
      } else {
        escapes += '\\';
        escapes += letter;
      }
    }
    ranges = normalized(std::move(ranges));
    // Only explicit ranges are case-folded; category ranges are added after folding, unchanged.
    if (flags & kIgnoreCase) ranges = fold_ranges(ranges, ascii(flags));
    ranges.insert(ranges.end(), categories.begin(), categories.end());
    put_set(normalized(std::move(ranges)), escapes, negate);
  }

  void word_boundary(bool at_boundary, unsigned flags) {
    // Python's \b and \B never match in an empty string.
    if (ascii(flags)) {
      // Under ASCII, the boundary is spelt with look-arounds on the ASCII word class.
      constexpr std::string_view w = "[0-9A-Z_a-z]";
      if (at_boundary) {
        out += fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
      } else {
        out += fmt::format("(?!\\A\\z)(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", w);
      }
    } else {
      // Only \B needs the extra test that rules out an empty subject.
      out += at_boundary ? "\\b" : "(?!\\A\\z)\\B";
    }
  }

  void repeat(const Node& n, unsigned flags) {
    // kMaxRepeat itself means unbounded and is allowed.
    if (n.min > kPcreMaxRepeat || (n.max != kMaxRepeat && n.max > kPcreMaxRepeat)) {
      refuse(fmt::format("repeat counts above {} are not supported", kPcreMaxRepeat));
    }
    if (width_of(n.body, state_) == Width{0, 0}) {
      // Repeating what matches only the empty string is trying it once,
      // and PCRE2 takes this form inside a look-behind too.
      const bool optional = n.min == 0;
      out += n.kind == '+' ? "(?>" : "(?:";
      if (optional && n.kind == '?') out += '|';
      seq(n.body, flags);
      if (optional && n.kind != '?') out += '|';
      out += ')';
      return;
    }
    // These nodes are written as one PCRE2 unit a quantifier can follow directly (a cased literal
    // becomes one class); other bodies are wrapped in "(?:...)".
    const bool atom = n.body.size() == 1 && (n.body[0].op == Op::literal || n.body[0].op == Op::in ||
                                             n.body[0].op == Op::any || n.body[0].op == Op::group ||
                                             n.body[0].op == Op::atomic);
    if (!atom) out += "(?:";
    seq(n.body, flags);
    if (!atom) out += ')';
    // Example: min 2, max 5 gives "{2,5}", and min 3 unbounded gives "{3,}".
    if (n.min == 0 && n.max == kMaxRepeat) {
      out += '*';
    } else if (n.min == 1 && n.max == kMaxRepeat) {
      out += '+';
    } else if (n.min == 0 && n.max == 1) {
      out += '?';
    } else if (n.max == kMaxRepeat) {
      out += fmt::format("{{{},}}", n.min);
    } else if (n.min == n.max) {
      out += fmt::format("{{{}}}", n.min);
    } else {
      out += fmt::format("{{{},{}}}", n.min, n.max);
    }
    // Appends '?' for lazy or '+' for possessive.
    if (n.kind) out += n.kind;
  }

  void node(const Node& n, unsigned flags) {
    switch (n.op) {
      case Op::literal:
        literal(n.c, flags);
        break;
      case Op::any:
        // Outside DOTALL the class excludes only line feed.
        out += (flags & kDotAll) ? "(?s:.)" : "[^\\n]";
        break;
      case Op::in:
        // A lone, non-negated category is written without brackets.
        if (n.items.size() == 1 && n.items[0].kind == SetItem::Kind::category && !n.negate) {
          category(n.items[0].category, flags);
        } else {
          set(n.items, n.negate, flags);
        }
        break;
      case Op::at:
        switch (n.kind) {
          case 'A': out += "\\A"; break;
          case 'Z': out += "\\z"; break;
          case 'b': word_boundary(true, flags); break;
          case 'B': word_boundary(false, flags); break;
          // "(?m:...)" applies multiline to this anchor alone.
          case '^': out += (flags & kMultiline) ? "(?m:^)" : "^"; break;
          default: out += (flags & kMultiline) ? "(?m:$)" : "$"; break;
        }
        break;
      case Op::branch:
        out += "(?:";
        for (std::size_t k = 0; k < n.alts.size(); ++k) {
          if (k) out += '|';
          seq(n.alts[k], flags);
        }
        out += ')';
        break;
      case Op::group:
        out += n.group ? "(" : "(?:";
        // Group flags apply to the group's body only; the caller's flags resume after it.
        seq(n.body, combine_flags(flags, n.add_flags, n.del_flags));
        out += ')';
        break;
      case Op::atomic:
        out += "(?>";
        seq(n.body, flags);
        out += ')';
        break;
      case Op::repeat:
        repeat(n, flags);
        break;
      case Op::groupref:
        if (flags & kIgnoreCase) {
          // PCRE2's caseless references use full case folding; Python
          // compares simple lower cases one code point at a time.
          callouts = true;
          // The first callout compares the group's text with the subject caselessly and records
          // where that text ends. The lazy loop then advances until the "e" callout accepts that
          // exact offset, and the atomic group stops a retry. Example: group 3 without ASCII gives
          // "(?C{u3})(?>(?s:.)*?(?C{e}))".
          out += fmt::format("(?C{{{}{}}})(?>(?s:.)*?(?C{{e}}))", ascii(flags) ? 'a' : 'u', n.group);
        } else {
          out += fmt::format("(?:\\g{{{}}})", n.group);
        }
        break;
      case Op::condition:
        // Written as "(?(n)yes|no)" with the group number.
        out += fmt::format("(?({})", n.group);
        seq(n.alts[0], flags);
        if (n.has_no) {
          out += '|';
          seq(n.alts[1], flags);
        }
        out += ')';
        break;
      case Op::assert_:
        if (n.behind) {
          const auto [lo, hi] = width_of(n.body, state_);
          // Example: (?<=ab|c) has width {1,2} and is refused; (?<=a|b) became a one-character set
          // and passes.
          if (lo != hi) {
            refuse("look-behind requires fixed-width pattern");
          }
        }
        out += n.behind ? (n.negate ? "(?<!" : "(?<=") : (n.negate ? "(?!" : "(?=");
        seq(n.body, flags);
        out += ')';
        break;
    }
  }

  void category(char letter, unsigned flags) {
    const char base = static_cast<char>(letter | 0x20);
    if (base == 's' || ascii(flags)) {
      const Ranges& r = base == 's' ? (ascii(flags) ? kAsciiSpace : space_ranges())
                        : base == 'd' ? kAsciiDigit
                                      : kAsciiWord;
      // An uppercase letter means the negated class.
      put_set(r, "", letter != base);
    } else {
      out += '\\';
      out += letter;
    }
  }

  // Unlike Source errors, this message carries no position.
  [[noreturn]] void refuse(std::string_view reason) const {
    throw RegexError(
        fmt::format("The regular expression '{}' is invalid: {}. Fix the pattern and retry.", pattern_, reason));
  }

  const State& state_;
  std::string_view pattern_;
};

}  // namespace

// Letters, letter numbers and '_' may appear anywhere; marks, decimal digits and connector
// punctuation may not come first. Example: "g1" passes, "1g" and "" fail.
bool is_identifier(std::u32string_view text) {
  if (text.empty()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char32_t c = text[k];
    if (c == U'_') continue;
    switch (category(c)) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
        continue;
      case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_PC:
        if (k > 0) continue;
        return false;
      default:
        return false;
    }
  }
  return true;
}

// Reads a group number as Python's int() would: surrounding white space, an optional sign, single
// underscores between digits, and any Unicode decimal digits. Returns -1 when the text is not such
// a number. Example: " 1_2 " gives 12, while "1__2", "_1" and "-1" give -1.
long long python_group_number(std::u32string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isspace(text[b])) ++b;
  while (e > b && isspace(text[e - 1])) --e;
  text = text.substr(b, e - b);
  bool negative = false;
  if (!text.empty() && (text[0] == U'+' || text[0] == U'-')) {
    negative = text[0] == U'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return -1;
  long long value = 0;
  bool after_digit = false;
  for (char32_t c : text) {
    if (c == U'_') {
      if (!after_digit) return -1;
      after_digit = false;
      continue;
    }
    if (category(c) != UTF8PROC_CATEGORY_ND) return -1;
    // Decimal digits come in runs of ten, zero first.
    char32_t first = c;
    while (first > 0 && category(first - 1) == UTF8PROC_CATEGORY_ND) --first;
    // Capping at 2^40 stops overflow while staying far above the limit parse_condition enforces.
    value = std::min<long long>(value * 10 + static_cast<long long>((c - first) % 10), 1LL << 40);
    after_digit = true;
  }
  if (!after_digit) return -1;
  // "-0" reads as 0, which parse_condition reports as a bad group number.
  return negative && value != 0 ? -1 : value;
}

// Maps the public flags to Python's bits, parses, then writes PCRE2 syntax from the same parser
// state.
TranslatedPattern translate_pattern(std::string_view pattern, RegexFlag flags) {
  const std::u32string text = decode(pattern);
  unsigned py_flags = 0;
  if (has_flag(flags, RegexFlag::ignorecase)) py_flags |= kIgnoreCase;
  if (has_flag(flags, RegexFlag::multiline)) py_flags |= kMultiline;
  if (has_flag(flags, RegexFlag::dotall)) py_flags |= kDotAll;
  if (has_flag(flags, RegexFlag::verbose)) py_flags |= kVerbose;
  if (has_flag(flags, RegexFlag::ascii)) py_flags |= kAscii;
  Parser parser(text, pattern, py_flags);
  const Seq parsed = parser.parse();
  Writer writer(parser.state(), pattern);
  // Starts from the final pattern-wide flags, including inline global flags and the defaulted
  // UNICODE.
  writer.seq(parsed, parser.state().flags);
  TranslatedPattern out;
  out.pcre = std::move(writer.out);
  // Group 0 is not counted.
  out.groups = parser.state().groups() - 1;
  out.names = parser.state().names;
  out.callouts = writer.callouts;
  return out;
}

namespace {

// Decodes one code point of valid UTF-8 at `pos`; returns its length.
std::size_t next_code_point(const unsigned char* s, std::size_t pos, char32_t& cp) {
  const unsigned char b = s[pos];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // Assumes valid UTF-8. The mask 0x7F >> len keeps the lead byte's payload bits: 0x1F for two
  // bytes, 0x0F for three, 0x07 for four. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[pos + k] & 0x3F);
  return len;
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

}  // namespace

// Returns 0 to let matching go on and 1 to fail at this point and backtrack, following PCRE2's
// callout convention. The "e" tag accepts only the offset recorded by the preceding group
// comparison.
int backreference_callout(void* raw_block, void* raw_state) {
  const auto* block = static_cast<const pcre2_callout_block*>(raw_block);
  auto* state = static_cast<CalloutState*>(raw_state);
  const std::string_view tag(reinterpret_cast<const char*>(block->callout_string), block->callout_string_length);
  if (tag == "e") return block->current_position == state->expected_end ? 0 : 1;
  // Other tags are 'a' or 'u' followed by the group number, as Writer emits them.
  const bool ascii = tag[0] == 'a';
  std::size_t group = 0;
  for (char d : tag.substr(1)) group = group * 10 + static_cast<std::size_t>(d - '0');
  // A group that did not take part fails the reference.
  if (group >= block->capture_top || block->offset_vector[2 * group] == PCRE2_UNSET) return 1;
  const auto* subject = reinterpret_cast<const unsigned char*>(block->subject);
  std::size_t g = block->offset_vector[2 * group];
  const std::size_t g_end = block->offset_vector[2 * group + 1];
  std::size_t pos = block->current_position;
  while (g < g_end) {
    // Running out of subject before the group's text is used up is a mismatch.
    if (pos >= block->subject_length) return 1;
    char32_t a = 0, b = 0;
    g += next_code_point(subject, g, a);
    pos += next_code_point(subject, pos, b);
    // Compares one code point at a time by simple lower case, or by ASCII lower case under ASCII,
    // so a character never matches a multi-character case expansion.
    const bool same = ascii ? ascii_lower(a) == ascii_lower(b) : simple_lower(a) == simple_lower(b);
    if (!same) return 1;
  }
  // The end offset is left in the shared state for the "e" callout that follows in the pattern.
  state->expected_end = pos;
  return 0;
}

}  // namespace vexl_text::detail
