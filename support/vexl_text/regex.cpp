/*
 * Gives Python-style regular expressions on top of PCRE2. compile translates the Python pattern,
 * compiles it for UTF-8 with Unicode properties, and tries the JIT; the resulting CompiledRegex is
 * shared by a Regex and every Match it returns. Each search builds a Matcher that owns PCRE2 match
 * data and context, caps backtracking steps by subject size and grows the JIT stack on demand.
 * each_match walks successive matches with Python's empty-match rule and drives finditer, sub and
 * split, while parse_template and apply_template turn replacement templates into text for sub and
 * Match::expand.
 */
#include "vexl_text/regex.hpp"

// Must be defined before pcre2.h is included; it selects 8-bit code units, so std::string bytes
// are passed as UTF-8 unchanged.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vexl_text/regex_syntax.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_text {
namespace detail {

// Read-only once compile returns; Match holds it through shared_ptr, so group names stay reachable
// after the Regex is gone.
struct CompiledRegex {
  std::string pattern;
  RegexFlag flags = RegexFlag::none;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code{nullptr, &pcre2_code_free};
  // Capturing groups only; every Spans built here has groups + 1 entries, entry 0 being the whole
  // match.
  std::size_t groups = 0;
  // Lookups by name start at index 1, so entry 0 is never matched as a name.
  std::vector<std::string> names;  // by group number; "" for unnamed groups
  // Only when set does a Matcher install the callout hook and its state.
  bool callouts = false;
};

}  // namespace detail

namespace {

using detail::CompiledRegex;
using Spans = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string pcre_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// The caller's pattern and flags are kept for pattern(), flags() and error messages, while PCRE2
// compiles the translated text.
std::shared_ptr<const CompiledRegex> compile(std::string_view pattern, RegexFlag flags) {
  auto re = std::make_shared<CompiledRegex>();
  re->pattern = std::string(pattern);
  re->flags = flags;
  detail::TranslatedPattern translated = detail::translate_pattern(pattern, flags);
  re->groups = translated.groups;
  re->names = std::move(translated.names);
  re->callouts = translated.callouts;

  // Case, dot, anchors and white space are spelt out in the translated
  // pattern; ALT_CIRCUMFLEX lets a multi-line ^ match after a final "\n", as
  // Python's does.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_CIRCUMFLEX;
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  // A null context means allocation failed.
  if (!context) throw std::bad_alloc();
  // Only "\n" ends a line, so $, ^ and . treat "\r" as an ordinary character.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error = 0;
  PCRE2_SIZE offset = 0;
  re->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.pcre.data()), translated.pcre.size(), options,
                               &error, &offset, context.get()));
  if (!re->code) {
    // The message quotes the caller's pattern, not the translated one.
    throw RegexError(fmt::format("The regular expression '{}' is invalid: {}. Fix the pattern and retry.", pattern,
                                 pcre_message(error)));
  }
  // The JIT matches many times faster than the interpreter; where it is not
  // available the interpreter runs instead.
  pcre2_jit_compile(re->code.get(), PCRE2_JIT_COMPLETE);
  return re;
}

// Python matches in time linear in the subject where the pattern allows it;
// PCRE2 counts backtracking steps instead, so the step budget grows with the
// subject and still stops runaway (exponential) backtracking.
uint32_t match_limit(std::size_t subject_size) {
  // A 1,000-byte subject gets 64,000 steps, below the base, so 10,000,000; a 1,048,576-byte
  // subject gets 67,108,864; past 2^32 / 64 bytes the limit stays at the uint32_t maximum.
  constexpr std::size_t kBase = 10'000'000, kPerByte = 64;
  const std::size_t limit = std::max(kBase, subject_size * kPerByte);
  return static_cast<uint32_t>(std::min<std::size_t>(limit, std::numeric_limits<uint32_t>::max()));
}

// Forwards PCRE2's callout to the backreference handler; state is the Matcher's CalloutState.
int callout(pcre2_callout_block* block, void* state) { return detail::backreference_callout(block, state); }

// The state of one search over one subject.
class Matcher {
 public:
  // The subject is held as a view, so it must outlive the Matcher; match data is sized from the
  // pattern, so the ovector has room for every group. A stack this thread grew earlier is assigned
  // at once.
  Matcher(const CompiledRegex& re, std::string_view subject)
      : re_(re),
        subject_(subject),
        data_(pcre2_match_data_create_from_pattern(re.code.get(), nullptr), &pcre2_match_data_free),
        context_(pcre2_match_context_create(nullptr), &pcre2_match_context_free) {
    if (!data_ || !context_) throw std::bad_alloc();
    pcre2_set_match_limit(context_.get(), match_limit(subject.size()));
    if (re.callouts) pcre2_set_callout(context_.get(), &callout, &callout_state_);
    if (thread_stack()) assign(thread_stack().get());
  }

  // One pcre2_match call; the spans of the match, or nothing when it fails.
  std::optional<Spans> run(std::size_t pos, uint32_t options) {
    int rc = match(pos, options);
    // Growth is tried only while no per-subject stack exists; once own_stack_ is set, a second
    // overflow falls through to the RegexError below.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !own_stack_) {
      // Deep backtracking: give the JIT a larger stack, as Python's own
      // stack grows. One per thread is kept for reuse, since a fresh stack
      // costs page faults on first use; a long subject gets its own.
      JitStack& shared = thread_stack();
      // The thread's stack is created on first overflow and kept for later Matchers on this
      // thread.
      if (!shared) shared = make_stack(kSharedStack);
      // If the constructor already assigned the shared stack, rerunning on it would fail the same
      // way, so that retry is skipped.
      if (context_stack_ != shared.get()) {
        assign(shared.get());
        rc = match(pos, options);
      }
      // The per-subject stack gives 128 bytes per subject byte, capped at 1 GiB, and is tried only
      // when that beats the 8 MiB shared stack, that is for subjects over 65,536 bytes.
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT && subject_.size() * 128 > kSharedStack) {
        own_stack_ = make_stack(std::min<std::size_t>(subject_.size() * 128, std::size_t{1} << 30));
        assign(own_stack_.get());
        rc = match(pos, options);
      }
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // PCRE2's UTF-8 error codes run downward from ERR1 to ERR21. Should length return, the generic
    // RegexError below still follows.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
      length(subject_);  // reports the bad byte as a UnicodeError
    }
    // Raised only when the UTF check is on, as in search, match and fullmatch.
    if (rc == PCRE2_ERROR_BADUTFOFFSET) {
      throw UnicodeError(fmt::format(
          "The search position {} is inside a UTF-8 character. Pass a position at a character start and retry.", pos));
    }
    // Every other negative code, including a reached match limit, becomes a RegexError.
    if (rc < 0) {
      throw RegexError(fmt::format(
          "The regular expression '{}' could not be matched: {}. Simplify the pattern and retry.", re_.pattern,
          pcre_message(rc)));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
    // rc is one past the highest group that was set, so later groups keep {-1, -1}; with three
    // groups where only group 1 matched, rc is 2 and groups 2 and 3 stay unset.
    Spans spans(re_.groups + 1, {-1, -1});
    for (std::size_t g = 0; g <= re_.groups && g < static_cast<std::size_t>(rc); ++g) {
      if (ovector[2 * g] != PCRE2_UNSET) {
        spans[g] = {static_cast<std::ptrdiff_t>(ovector[2 * g]), static_cast<std::ptrdiff_t>(ovector[2 * g + 1])};
      }
    }
    return spans;
  }

 private:
  using JitStack = std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)>;
  // 8 MiB.
  static constexpr std::size_t kSharedStack = std::size_t{8} << 20;

  static JitStack& thread_stack() {
    // thread_local gives each thread its own stack, so no stack is used by two threads at once.
    thread_local JitStack stack{nullptr, &pcre2_jit_stack_free};
    return stack;
  }
  static JitStack make_stack(std::size_t max) {
    // Starts at 32 KiB and may grow up to max.
    JitStack stack(pcre2_jit_stack_create(32 * 1024, max, nullptr), &pcre2_jit_stack_free);
    if (!stack) throw std::bad_alloc();
    return stack;
  }
  // context_stack_ records the assigned stack so run can tell whether the shared one is already in
  // place.
  void assign(pcre2_jit_stack* stack) {
    pcre2_jit_stack_assign(context_.get(), nullptr, stack);
    context_stack_ = stack;
  }

  int match(std::size_t pos, uint32_t options) {
    return pcre2_match(re_.code.get(), reinterpret_cast<PCRE2_SPTR>(subject_.data()), subject_.size(), pos, options,
                       data_.get(), context_.get());
  }

  const CompiledRegex& re_;
  std::string_view subject_;
  // Lives as long as the Matcher, so the context never points at a freed stack.
  JitStack own_stack_{nullptr, &pcre2_jit_stack_free};
  pcre2_jit_stack* context_stack_ = nullptr;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data_;
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context_;
  // Its address is passed to PCRE2 in the constructor, so it is tied to this Matcher object.
  detail::CalloutState callout_state_;
};

// Walks the matches of `re` in `subject` with Python's empty-match rule,
// calling `on_match` for each until it returns false.
template <class OnMatch>
void each_match(const std::shared_ptr<const CompiledRegex>& re, std::string_view subject, OnMatch&& on_match) {
  // length throws on bad UTF-8, so the subject is checked once here and every run can skip PCRE2's
  // own check.
  length(subject);
  Matcher matcher(*re, subject);
  std::size_t pos = 0;
  uint32_t options = PCRE2_NO_UTF_CHECK;
  while (auto spans = matcher.run(pos, options)) {
    const auto [start, end] = (*spans)[0];
    // After an empty match the next one may start here only if it is not empty.
    options = PCRE2_NO_UTF_CHECK | (start == end ? PCRE2_NOTEMPTY_ATSTART : 0U);
    // No manual step past an empty match is needed; PCRE2_NOTEMPTY_ATSTART moves the search on.
    pos = static_cast<std::size_t>(end);
    // sub and split return false to stop at their count.
    if (!on_match(std::move(*spans))) break;
  }
}

// A replacement template split into literal text and group references.
struct TemplatePiece {
  // Text emitted before group.
  std::string literal;
  // Absent for a piece that is only literal text.
  std::optional<std::size_t> group;
};

// Python's replacement template rules (sre_parse.parse_template); a bad
// template is refused before any match is made, as Python does.
std::vector<TemplatePiece> parse_template(const CompiledRegex& re, std::string_view tmpl) {
  // bad always throws, so no branch goes on after calling it.
  const auto bad = [&](std::string_view reason) -> void {
    throw RegexError(fmt::format("The replacement template '{}' is invalid: {}. Fix the template and retry.", tmpl,
                                 reason));
  };
  // Starts with one empty literal piece. Each group reference appends its own piece and then a
  // fresh literal piece, so text after the reference collects there.
  std::vector<TemplatePiece> pieces(1);
  const auto literal = [&](std::string_view text) { pieces.back().literal += text; };
  const auto group = [&](std::size_t g) {
    // 0 is accepted and means the whole match.
    if (g > re.groups) bad(fmt::format("invalid group reference {}", g));
    pieces.push_back({{}, g});
    pieces.emplace_back();
  };
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '\\') {
      literal(tmpl.substr(i, 1));
      continue;
    }
    // A lone backslash at the end of the template.
    if (++i == tmpl.size()) bad("bad escape (end of template)");
    const char c = tmpl[i];
    if (c == 'g') {
      if (i + 1 >= tmpl.size() || tmpl[i + 1] != '<') bad("missing <");
      const std::size_t close = tmpl.find('>', i + 2);
      if (close == std::string_view::npos) bad("missing >, unterminated name");
      const std::string_view name = tmpl.substr(i + 2, close - i - 2);
      if (name.empty()) bad("missing group name");
      const std::u32string wide = decode(name);
      if (detail::is_identifier(wide)) {
        // The first group with that name wins; index 0 is skipped because it belongs to the whole
        // match.
        const auto it = std::find(re.names.begin() + 1, re.names.end(), name);
        if (it == re.names.end()) bad(fmt::format("unknown group name '{}'", name));
        group(static_cast<std::size_t>(it - re.names.begin()));
      } else {
        // Python reads the number with int(): " 1 ", "+1" and "0_1" are group 1.
        const long long number = detail::python_group_number(wide);
        // A negative result means the text is not a number.
        if (number < 0) bad(fmt::format("bad character in group name '{}'", name));
        group(static_cast<std::size_t>(number));
      }
      // The loop's ++i then moves past '>'.
      i = close;
    } else if (c == '0') {
      unsigned value = 0;
      // "\0" alone gives a NUL; "\012" reads two more octal digits, 10, giving "\n".
      for (int k = 0; k < 2 && i + 1 < tmpl.size() && is_octal(tmpl[i + 1]); ++k) value = value * 8 + (tmpl[++i] - '0');
      literal(encode(std::u32string(1, static_cast<char32_t>(value))));
    } else if (is_digit(c)) {
      std::size_t g = static_cast<std::size_t>(c - '0');
      if (i + 1 < tmpl.size() && is_digit(tmpl[i + 1])) {
        const char d = tmpl[i + 1];
        // Three octal digits form a character: "\101" is 65, "A".
        if (is_octal(c) && is_octal(d) && i + 2 < tmpl.size() && is_octal(tmpl[i + 2])) {
          const unsigned value = static_cast<unsigned>((c - '0') * 64 + (d - '0') * 8 + (tmpl[i + 2] - '0'));
          // "\477" is 319, over 255, and is refused.
          if (value > 0377) bad(fmt::format("octal escape value \\{} outside of range 0-0o377", tmpl.substr(i, 3)));
          literal(encode(std::u32string(1, static_cast<char32_t>(value))));
          i += 2;
          continue;
        }
        // Otherwise two digits name a group: "\12" is group 12, "\18" is group 18, and "\1a" is
        // group 1 followed by "a".
        g = g * 10 + static_cast<std::size_t>(d - '0');
        ++i;
      }
      group(g);
    } else {
      switch (c) {
        case 'a': literal("\a"); break;
        case 'b': literal("\b"); break;
        case 'f': literal("\f"); break;
        case 'n': literal("\n"); break;
        case 'r': literal("\r"); break;
        case 't': literal("\t"); break;
        case 'v': literal("\v"); break;
        case '\\': literal("\\"); break;
        default:
          // Unknown escapes of ASCII letters are refused; any other escaped character keeps its
          // backslash, so "\-" stays "\-".
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) bad(fmt::format("bad escape \\{}", c));
          literal(tmpl.substr(i - 1, 2));
      }
    }
  }
  return pieces;
}

// A group that did not take part adds nothing.
std::string apply_template(const std::vector<TemplatePiece>& pieces, const Match& m) {
  std::string out;
  for (const auto& piece : pieces) {
    out += piece.literal;
    if (piece.group) {
      if (auto text = m.group(*piece.group)) out += *text;
    }
  }
  return out;
}

}  // namespace

// ---- Match ------------------------------------------------------------------

Match::Match(std::shared_ptr<const CompiledRegex> re, std::string_view subject, Spans spans)
    : re_(std::move(re)), spans_(std::move(spans)) {
  // Group texts are copied out of the subject here, so the Match keeps no view of it.
  texts_.reserve(spans_.size());
  for (const auto& [s, e] : spans_) {
    if (s < 0) {
      texts_.emplace_back(std::nullopt);
    } else {
      texts_.emplace_back(std::string(subject.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s))));
    }
  }
}

// Valid groups run from 0 to groups(), since spans_ has groups + 1 entries.
std::size_t Match::checked(std::size_t group) const {
  if (group >= spans_.size()) {
    throw vexl_core::IndexError(fmt::format("There is no group {} in the pattern. Use an existing group and retry.", group));
  }
  return group;
}

std::size_t Match::index_of(std::string_view name) const {
  for (std::size_t g = 1; g < re_->names.size(); ++g) {
    if (re_->names[g] == name) return g;
  }
  throw vexl_core::IndexError(
      fmt::format("There is no group named '{}' in the pattern. Use an existing group and retry.", name));
}

// A start of -1 marks a group that did not take part.
bool Match::matched(std::size_t group) const { return spans_[checked(group)].first >= 0; }
bool Match::matched(std::string_view name) const { return matched(index_of(name)); }
std::optional<std::string> Match::group(std::size_t group) const { return texts_[checked(group)]; }
std::optional<std::string> Match::group(std::string_view name) const { return group(index_of(name)); }

std::string Match::group_or(std::size_t group, std::string_view fallback) const {
  const auto& text = texts_[checked(group)];
  return text ? *text : std::string(fallback);
}
std::string Match::group_or(std::string_view name, std::string_view fallback) const {
  return group_or(index_of(name), fallback);
}

// Both return -1 for a group that did not take part.
std::ptrdiff_t Match::start(std::size_t group) const { return spans_[checked(group)].first; }
std::ptrdiff_t Match::end(std::size_t group) const { return spans_[checked(group)].second; }
std::ptrdiff_t Match::start(std::string_view name) const { return start(index_of(name)); }
std::ptrdiff_t Match::end(std::string_view name) const { return end(index_of(name)); }

// Drops entry 0, the whole match.
std::vector<std::optional<std::string>> Match::group_list() const { return {texts_.begin() + 1, texts_.end()}; }

// Named groups in group-number order.
std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t g = 1; g < re_->names.size(); ++g) {
    if (!re_->names[g].empty()) out.emplace_back(re_->names[g], texts_[g]);
  }
  return out;
}

// The template is parsed on every call, and a bad one throws even when no group is used.
std::string Match::expand(std::string_view tmpl) const { return apply_template(parse_template(*re_, tmpl), *this); }

// ---- Regex ------------------------------------------------------------------

Regex::Regex(std::string_view pattern, RegexFlag flags) : re_(compile(pattern, flags)) {}

const std::string& Regex::pattern() const noexcept { return re_->pattern; }
RegexFlag Regex::flags() const noexcept { return re_->flags; }
std::size_t Regex::groups() const noexcept { return re_->groups; }

std::vector<std::pair<std::string, std::size_t>> Regex::groupindex() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (std::size_t g = 1; g < re_->names.size(); ++g) {
    if (!re_->names[g].empty()) out.emplace_back(re_->names[g], g);
  }
  return out;
}

// pos is clamped to the subject size; without PCRE2_NO_UTF_CHECK, PCRE2 validates the subject on
// each call.
std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  Matcher matcher(*re_, subject);
  auto spans = matcher.run(std::min(pos, subject.size()), 0);
  if (!spans) return std::nullopt;
  return Match(re_, subject, std::move(*spans));
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  Matcher matcher(*re_, subject);
  // PCRE2_ANCHORED makes the match begin exactly at pos.
  auto spans = matcher.run(std::min(pos, subject.size()), PCRE2_ANCHORED);
  if (!spans) return std::nullopt;
  return Match(re_, subject, std::move(*spans));
}

std::optional<Match> Regex::fullmatch(std::string_view subject, std::size_t pos) const {
  Matcher matcher(*re_, subject);
  // PCRE2_ENDANCHORED also makes it end at the subject's end.
  auto spans = matcher.run(std::min(pos, subject.size()), PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  if (!spans) return std::nullopt;
  return Match(re_, subject, std::move(*spans));
}

std::vector<Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> out;
  each_match(re_, subject, [&](Spans spans) {
    out.push_back(Match(re_, subject, std::move(spans)));
    return true;
  });
  return out;
}

// A rejected match does not consume its text: the search resumes one character after the rejected
// start, so a match overlapping the rejected one can still be found.
std::vector<Match> Regex::finditer(std::string_view subject, const std::function<bool(const Match&)>& accept) const {
  std::vector<Match> out;
  // Checked once so later runs skip PCRE2's UTF check.
  length(subject);
  Matcher matcher(*re_, subject);
  std::size_t pos = 0;
  uint32_t options = PCRE2_NO_UTF_CHECK;
  while (auto spans = matcher.run(pos, options)) {
    const auto [start, end] = (*spans)[0];
    Match match(re_, subject, std::move(*spans));
    if (accept(match)) {
      options = PCRE2_NO_UTF_CHECK | (start == end ? PCRE2_NOTEMPTY_ATSTART : 0U);
      pos = static_cast<std::size_t>(end);
      out.push_back(std::move(match));
      continue;
    }
    pos = static_cast<std::size_t>(start);
    // A rejected match at the very end leaves no character to step over.
    if (pos == subject.size()) break;
    const auto lead = static_cast<unsigned char>(subject[pos]);
    // The lead byte gives the UTF-8 length: under 0x80 one byte, under 0xE0 two, under 0xF0 three,
    // else four. Match starts fall on character starts, so this is never a continuation byte.
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // After a rejection an empty match at the new position is allowed again.
    options = PCRE2_NO_UTF_CHECK;
  }
  return out;
}

std::string Regex::sub(std::string_view repl, std::string_view subject, std::size_t count) const {
  // The template's UTF-8 is checked before parsing; it is parsed once and reused for every match.
  length(repl);
  const auto pieces = parse_template(*re_, repl);
  return sub([&](const Match& m) { return apply_template(pieces, m); }, subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                       std::size_t count) const {
  std::string out;
  // copied is where the last match ended; done counts replacements made.
  std::size_t copied = 0, done = 0;
  each_match(re_, subject, [&](Spans spans) {
    const auto [start, end] = spans[0];
    out += subject.substr(copied, static_cast<std::size_t>(start) - copied);
    out += repl(Match(re_, subject, std::move(spans)));
    copied = static_cast<std::size_t>(end);
    // A count of 0 replaces all; with count 2, done reaches 2 at the second match and the walk
    // stops.
    return count == 0 || ++done < count;
  });
  // The text after the last match is kept as is.
  out += subject.substr(copied);
  return out;
}

// Group texts go between the pieces, with nullopt for groups that did not take part: (,) on "a,b"
// gives "a", ",", "b". A maxsplit of 0 means no limit.
std::vector<std::optional<std::string>> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::optional<std::string>> out;
  std::size_t last = 0, done = 0;
  each_match(re_, subject, [&](Spans spans) {
    const auto [start, end] = spans[0];
    out.emplace_back(std::string(subject.substr(last, static_cast<std::size_t>(start) - last)));
    for (std::size_t g = 1; g < spans.size(); ++g) {
      const auto [gs, ge] = spans[g];
      if (gs < 0) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(subject.substr(static_cast<std::size_t>(gs), static_cast<std::size_t>(ge - gs))));
      }
    }
    last = static_cast<std::size_t>(end);
    return maxsplit == 0 || ++done < maxsplit;
  });
  out.emplace_back(std::string(subject.substr(last)));
  return out;
}

// Works byte by byte; the UTF-8 bytes of non-ASCII characters never appear in the set, so those
// characters pass through unchanged.
std::string escape(std::string_view text) {
  // The characters Python's re.escape escapes (3.7 and later).
  constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  // Escaping every byte at most doubles the length.
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vexl_text
