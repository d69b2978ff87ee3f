#include "vexl_retrieval/retriever/graph_retriever/util.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "vexl_core/logging.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/regex.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

const vexl_core::Logger& logger() {
  static const vexl_core::Logger instance =
      vexl_core::LoggerManager().get_logger("vexl_retrieval.retriever.graph_retriever.util");
  return instance;
}

// A part of the query with a meaning of its own: a string literal, a
// comment or a backtick-quoted name. [begin, end) in bytes.
struct Span {
  enum Kind { literal, line_comment, block_comment, name };
  std::size_t begin = 0;
  std::size_t end = 0;
  Kind kind = literal;
  char quote = 0;           // of a literal
  bool terminated = false;  // a literal, comment or name that closes
};

// The spans of `text` as Cypher reads them, in order. Outside spans a quote
// opens a literal (a backslash escapes the next byte inside it), "//" a line
// comment (to a carriage return or line feed), "/*" a block comment and a
// backtick a name (a doubled backtick stands for one). With `fences`, a run
// of three or more backticks outside spans is a code fence, plain text, so
// that the query inside it is read.
std::vector<Span> lex(std::string_view text, bool fences) {
  std::vector<Span> spans;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    Span span{.begin = at, .end = text.size()};
    if (c == '\'' || c == '"') {
      span.kind = Span::literal;
      span.quote = c;
      for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == c) {
          span.end = i + 1;
          span.terminated = true;
          break;
        }
      }
    } else if (c == '/' && next == '/') {
      span.kind = Span::line_comment;
      span.end = std::min(text.find_first_of("\r\n", at), text.size());
      span.terminated = span.end < text.size();
    } else if (c == '/' && next == '*') {
      span.kind = Span::block_comment;
      const std::size_t close = text.find("*/", at + 2);
      span.terminated = close != std::string_view::npos;
      if (span.terminated) span.end = close + 2;
    } else if (c == '`' && fences && text.substr(at, 3) == "```") {
      at = text.find_first_not_of('`', at);
      if (at == std::string_view::npos) at = text.size();
      continue;
    } else if (c == '`') {
      span.kind = Span::name;
      for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] != '`') continue;
        if (i + 1 < text.size() && text[i + 1] == '`') {
          ++i;
          continue;
        }
        span.end = i + 1;
        span.terminated = true;
        break;
      }
    } else {
      ++at;
      continue;
    }
    spans.push_back(span);
    at = span.end;
  }
  return spans;
}

// The query as the clean-up works on it: the text, and the literals,
// comments and names of the original query, which no step changes.
struct Query {
  std::string text;
  std::vector<Span> kept;
};

struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement = {};
};

// Applies `edits` (in order, disjoint, none inside a kept span) and moves the
// kept spans along.
void apply_edits(Query& query, const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  std::string out;
  out.reserve(query.text.size());
  std::size_t copied = 0, next = 0;
  const auto copy_until = [&](std::size_t up_to) {
    const std::size_t base = out.size();
    out.append(query.text, copied, up_to - copied);
    for (; next < query.kept.size() && query.kept[next].end <= up_to; ++next) {
      query.kept[next].begin = base + query.kept[next].begin - copied;
      query.kept[next].end = base + query.kept[next].end - copied;
    }
  };
  for (const auto& edit : edits) {
    copy_until(edit.begin);
    out += edit.replacement;
    copied = edit.end;
  }
  copy_until(query.text.size());
  query.text = std::move(out);
}

// Answers "does this byte range touch no span?" for ranges asked in rising
// order.
class Outside {
 public:
  explicit Outside(const std::vector<Span>& spans) : spans_(spans) {}

  bool operator()(std::size_t begin, std::size_t end) {
    while (next_ < spans_.size() && spans_[next_].end <= begin) ++next_;
    return next_ == spans_.size() || spans_[next_].begin >= end;
  }

 private:
  const std::vector<Span>& spans_;
  std::size_t next_ = 0;
};

// Code point at `at` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

bool space_at(std::string_view text, std::size_t at) { return vexl_text::isspace(code_point(text, at).first); }

// Calls `each(begin, end)` for every stretch of text between kept spans.
template <class Each>
void each_gap(const Query& query, Each each) {
  std::size_t at = 0;
  for (const auto& span : query.kept) {
    each(at, span.begin);
    at = span.end;
  }
  each(at, query.text.size());
}

bool tag_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '_' || c == '-' || c == '+' || c == '#';
}

// Code fences go with the language tag that may follow one ("```cypher" and
// a line break). Outside kept spans a backtick can only be part of a fence:
// any other opens a name.
void remove_fences(Query& query) {
  const std::string_view text = query.text;
  std::vector<Edit> edits;
  each_gap(query, [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = text.find('`', begin); at < end; at = text.find('`', at)) {
      std::size_t after = std::min(text.find_first_not_of('`', at), end);
      std::size_t tag = after;
      while (tag < end && tag_byte(text[tag])) ++tag;
      std::size_t line = tag;
      while (line < end && (text[line] == ' ' || text[line] == '\t')) ++line;
      if (tag > after && (line == text.size() || (line < end && (text[line] == '\n' || text[line] == '\r')))) {
        after = tag;
      }
      edits.push_back({at, after});
      at = after;
    }
  });
  apply_edits(query, edits);
}

// Each white-space run becomes one space; a run right after a line comment
// becomes a line feed, so the comment still ends there.
void collapse_whitespace(Query& query) {
  std::vector<Edit> edits;
  const std::string_view text = query.text;
  std::size_t span = 0;
  each_gap(query, [&](std::size_t begin, std::size_t end) {
    const bool after_line_comment = span > 0 && query.kept[span - 1].kind == Span::line_comment;
    ++span;
    for (std::size_t at = begin; at < end;) {
      if (!space_at(text, at)) {
        at += code_point(text, at).second;
        continue;
      }
      const std::size_t run = at;
      while (at < end && space_at(text, at)) at += code_point(text, at).second;
      const std::string_view with = run == begin && after_line_comment ? "\n" : " ";
      if (text.substr(run, at - run) != with) edits.push_back({run, at, std::string(with)});
    }
  });
  apply_edits(query, edits);
}

void remove_cypher_tag(Query& query) {
  static const vexl_text::Regex cypher_tag("^cypher", vexl_text::RegexFlag::ignorecase);
  if (auto m = cypher_tag.match(query.text)) apply_edits(query, {{0, static_cast<std::size_t>(m->end())}});
}

// Whether the word at [begin, end) names something rather than being a
// clause word: a property, label, type or parameter, or a map key.
bool in_name_position(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0 && (text[begin - 1] == '.' || text[begin - 1] == ':' || text[begin - 1] == '$')) return true;
  std::size_t before = begin;
  while (before > 0 && text[before - 1] == ' ') --before;
  std::size_t after = end;
  while (after < text.size() && text[after] == ' ') ++after;
  return before > 0 && (text[before - 1] == '{' || text[before - 1] == ',') && after < text.size() &&
         text[after] == ':';
}

// Python's str.upper() for the letters a keyword match can hold.
std::string upper_keyword(std::string_view word) {
  std::string out;
  for (std::size_t at = 0; at < word.size();) {
    const auto [c, length] = code_point(word, at);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == U'\u017F') {  // long s
      out += 'S';
    } else if (c == U'\u0131') {  // dotless i
      out += 'I';
    } else {
      out.append(word.substr(at, length));
    }
    at += length;
  }
  return out;
}

// The matches of `pattern` in clause position: touching no span and not in
// a name position.
std::vector<vexl_text::Match> clause_words(const vexl_text::Regex& pattern, std::string_view text,
                                           const std::vector<Span>& spans) {
  Outside outside(spans);
  return pattern.finditer(text, [&](const vexl_text::Match& m) {
    const auto begin = static_cast<std::size_t>(m.start()), end = static_cast<std::size_t>(m.end());
    return outside(begin, end) && !in_name_position(text, begin, end);
  });
}

void upper_keywords(Query& query) {
  static const vexl_text::Regex keywords(R"(\b(match|return|count|distinct|as)\b)", vexl_text::RegexFlag::ignorecase);
  std::vector<Edit> edits;
  for (const auto& m : clause_words(keywords, query.text, query.kept)) {
    const auto begin = static_cast<std::size_t>(m.start()), end = static_cast<std::size_t>(m.end());
    std::string upper = upper_keyword(std::string_view(query.text).substr(begin, end - begin));
    if (upper != std::string_view(query.text).substr(begin, end - begin)) edits.push_back({begin, end, upper});
  }
  apply_edits(query, edits);
}

// {  key :  "value"  } -> {key: "value"}: the spaces around the key and the
// colon go, one follows the colon, none stays before the closing brace. The
// brace must be code, and the quotes around the value must open and close
// double-quoted literals.
void tidy_maps(Query& query) {
  static const vexl_text::Regex one_key_map(R"re((\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\}))re");
  const std::vector<Span>& kept = query.kept;
  const auto literal_at = [&](std::size_t begin) {
    const auto it = std::lower_bound(kept.begin(), kept.end(), begin,
                                     [](const Span& s, std::size_t pos) { return s.begin < pos; });
    return it != kept.end() && it->begin == begin && it->kind == Span::literal && it->quote == '"';
  };
  const auto literal_ends_at = [&](std::size_t end) {
    const auto it =
        std::lower_bound(kept.begin(), kept.end(), end, [](const Span& s, std::size_t pos) { return s.end < pos; });
    return it != kept.end() && it->end == end && it->kind == Span::literal && it->quote == '"' && it->terminated;
  };
  Outside outside(kept);
  const auto maps = one_key_map.finditer(query.text, [&](const vexl_text::Match& m) {
    const auto brace = static_cast<std::size_t>(m.start(1));
    return outside(brace, brace + 1) && literal_at(static_cast<std::size_t>(m.start(3)) - 1) &&
           literal_ends_at(static_cast<std::size_t>(m.end(3)) + 1);
  });
  std::vector<Edit> edits;
  for (const auto& m : maps) {
    const auto at = [&](std::size_t group, bool end) {
      return static_cast<std::size_t>(end ? m.end(group) : m.start(group));
    };
    edits.push_back({at(1, true), at(2, false)});
    edits.push_back({at(2, true), at(3, false) - 1, ": "});
    edits.push_back({at(3, true) + 1, at(4, false)});
  }
  std::erase_if(edits, [&](const Edit& e) {
    return std::string_view(query.text).substr(e.begin, e.end - e.begin) == e.replacement;
  });
  apply_edits(query, edits);
}

// White space at either end goes, unless it lies in a literal or comment
// that runs to the end (no span starts with white space).
void strip(Query& query) {
  const std::string_view text = query.text;
  std::size_t begin = 0, end = text.size();
  while (begin < end && space_at(text, begin)) begin += code_point(text, begin).second;
  const std::size_t floor = query.kept.empty() ? begin : std::max(begin, query.kept.back().end);
  while (end > floor) {
    std::size_t start = end - 1;
    while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!space_at(text, start)) break;
    end = start;
  }
  std::vector<Edit> edits;
  if (begin > 0) edits.push_back({0, begin});
  if (end < text.size()) edits.push_back({end, text.size()});
  apply_edits(query, edits);
}

std::string clean_steps(std::string_view input) {
  Query query{std::string(input), lex(input, true)};
  remove_fences(query);
  collapse_whitespace(query);
  remove_cypher_tag(query);
  upper_keywords(query);
  tidy_maps(query);
  strip(query);
  return std::move(query.text);
}

// ---- the read-only check

struct Token {
  enum Kind { word, name, literal, number, symbol };
  Kind kind;
  std::string_view text;
};

// How a code point takes part in a name: letters, letter numbers and
// connectors start one; digits and combining marks continue one too.
enum class NameRole { none, start, part };

NameRole name_role(char32_t c) {
  if (c < 0x80) {
    if (c == '_' || std::isalpha(static_cast<int>(c))) return NameRole::start;
    return std::isdigit(static_cast<int>(c)) ? NameRole::part : NameRole::none;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC: return NameRole::start;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND: return NameRole::part;
    default: return NameRole::none;
  }
}

// The dashes and arrow heads outside ASCII that Cypher reads as "-", "<"
// and ">".
bool cypher_symbol(char32_t c) {
  switch (c) {
    case U'\u00AD':
    case U'\u2010':
    case U'\u2011':
    case U'\u2012':
    case U'\u2013':
    case U'\u2014':
    case U'\u2015':
    case U'\u2212':
    case U'\uFE58':
    case U'\uFE63':
    case U'\uFF0D':
    case U'\u27E8':
    case U'\u3008':
    case U'\uFE64':
    case U'\uFF1C':
    case U'\u27E9':
    case U'\u3009':
    case U'\uFE65':
    case U'\uFF1E': return true;
    default: return false;
  }
}

// Outside ASCII, a code point that is neither part of a name nor one of
// Cypher's symbols is white space to the check: the server either reads it
// so or refuses the query. Either way it ends the word before it.
bool blank(char32_t c) {
  return vexl_text::isspace(c) || (c >= 0x80 && name_role(c) == NameRole::none && !cypher_symbol(c));
}

// The tokens of `text` as Cypher reads them, without comments and white
// space. A backtick name is a name, never a keyword.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  const auto code = [&](std::size_t end) {
    while (at < end) {
      const auto [c, length] = code_point(text, at);
      const std::size_t begin = at;
      at += length;
      if (blank(c)) continue;
      Token::Kind kind = Token::symbol;
      if (c >= '0' && c <= '9') {
        kind = Token::number;
        while (at < end && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' ||
                            (text[at] == '.' && at + 1 < end && std::isdigit(static_cast<unsigned char>(text[at + 1]))))) {
          ++at;
        }
      } else if (name_role(c) == NameRole::start) {
        kind = Token::word;
        while (at < end) {
          const auto [part, part_length] = code_point(text, at);
          if (name_role(part) == NameRole::none) break;
          at += part_length;
        }
      }
      tokens.push_back({kind, text.substr(begin, at - begin)});
    }
  };
  for (const auto& span : lex(text, false)) {
    code(span.begin);
    if (span.kind == Span::literal || span.kind == Span::name) {
      tokens.push_back({span.kind == Span::name ? Token::name : Token::literal,
                        text.substr(span.begin, span.end - span.begin)});
    }
    at = span.end;
  }
  code(text.size());
  return tokens;
}

std::string upper_ascii(std::string_view word) {
  std::string out(word);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words that open a clause of a reading query.
constexpr std::array<std::string_view, 6> reading_openers = {"MATCH", "OPTIONAL", "WITH", "UNWIND", "RETURN", "CALL"};
// Words that may follow a complete expression or pattern: reading clauses
// and the words inside expressions and clauses.
constexpr std::array<std::string_view, 30> after_operand_words = {
    "MATCH", "OPTIONAL", "WITH", "UNWIND", "RETURN", "CALL", "WHERE",    "ORDER",  "SKIP", "LIMIT",
    "UNION", "YIELD",    "AND",  "OR",     "XOR",    "NOT",  "IS",       "IN",     "CONTAINS", "STARTS",
    "ENDS",  "AS",       "ASC",  "ASCENDING", "DESC", "DESCENDING", "WHEN", "THEN", "ELSE", "END"};
// Words that leave an expression open.
constexpr std::array<std::string_view, 6> prefix_words = {"NOT", "DISTINCT", "CASE", "WHEN", "THEN", "ELSE"};
// Where an expression is expected a word may still start a clause after a
// path quantifier; these are refused there unless they name something.
constexpr std::array<std::string_view, 16> writing_words = {
    "CREATE", "MERGE", "DELETE", "DETACH", "NODETACH", "SET",  "REMOVE", "DROP",
    "FOREACH", "LOAD", "CALL",   "ALTER",  "GRANT",    "DENY", "REVOKE", "INSERT"};

// The text of a name token without its backticks.
std::string name_of(const Token& token) {
  if (token.kind != Token::name) return std::string(token.text);
  std::string_view inner = token.text.substr(1);
  if (inner.ends_with('`')) inner.remove_suffix(1);
  std::string out;
  for (std::size_t at = 0; at < inner.size(); ++at) {
    out += inner[at];
    if (inner[at] == '`' && at + 1 < inner.size() && inner[at + 1] == '`') ++at;
  }
  return out;
}

// A function name as Java's equalsIgnoreCase compares it: ASCII letters,
// and the letters outside ASCII whose case partner is in ASCII.
std::string fold_name(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    const auto [c, length] = code_point(name, at);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == U'\u017F') {  // long s
      out += 's';
    } else if (c == U'\u0131' || c == U'\u0130') {  // dotless i, dotted capital I
      out += 'i';
    } else if (c == U'\u212A') {  // Kelvin sign
      out += 'k';
    } else {
      out.append(name.substr(at, length));
    }
    at += length;
  }
  return out;
}

// Refused function names and namespaces ("ns.*" becomes the prefix "ns."),
// folded.
struct RefusedFunctions {
  std::vector<std::string> names, prefixes;

  void add(std::span<const std::string> entries) {
    for (const auto& entry : entries) {
      if (entry.ends_with(".*")) {
        prefixes.push_back(fold_name(std::string_view(entry).substr(0, entry.size() - 1)));
      } else {
        names.push_back(fold_name(entry));
      }
    }
  }

  bool operator()(std::string_view name) const {
    const std::string folded = fold_name(name);
    return std::find(names.begin(), names.end(), folded) != names.end() ||
           std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return folded.starts_with(p); });
  }
};

// The first token of `query` that a reading query cannot hold, as the
// refusal names it, or nothing when every clause reads: each clause must
// open with a reading word, CALL must name one of `procedures`, and no
// function that `refused_function` names may be called.
std::optional<std::string> first_non_reading(std::string_view query, std::span<const std::string> procedures,
                                             const RefusedFunctions& refused_function) {
  const auto tokens = tokenize(query);
  const auto symbol = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == Token::symbol && tokens[i].text.size() == 1 && tokens[i].text[0] == c;
  };
  const auto is_word = [&](std::size_t i, std::string_view word) {
    return i < tokens.size() && tokens[i].kind == Token::word && upper_ascii(tokens[i].text) == word;
  };
  const auto refused = [&](const Token& token) {
    return token.kind == Token::word ? upper_keyword(token.text) : std::string(token.text);
  };
  const auto part = [&](std::size_t i) {
    return i < tokens.size() && (tokens[i].kind == Token::word || tokens[i].kind == Token::name);
  };
  // The function called by the dotted name that starts at `i`, when it is
  // refused. Its parts may stand in backticks, and white space and comments
  // may come between them, as the server allows.
  const auto refused_call = [&](std::size_t i) -> std::optional<std::string> {
    std::string name = name_of(tokens[i]);
    for (; symbol(i + 1, '.') && part(i + 2); i += 2) name += '.' + name_of(tokens[i + 2]);
    if (symbol(i + 1, '(') && refused_function(name)) return name;
    return std::nullopt;
  };
  // A brace opens a subquery when a word that is not a map key comes first.
  const auto subquery_at = [&](std::size_t i) {
    return i + 1 < tokens.size() && tokens[i].kind == Token::word && !symbol(i + 1, ':') && !symbol(i + 1, ',') &&
           !symbol(i + 1, '}') && !symbol(i + 1, '.');
  };

  enum class At { clause, operand, after_operand };
  At at = At::clause;
  bool name_next = false;  // after ".", ":", "$" or AS
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // Every dotted name but the procedure's after CALL (read below, which
    // moves past it) passes here once, at its first part.
    if (part(i) && (i == 0 || !symbol(i - 1, '.'))) {
      if (auto call = refused_call(i)) return call;
    }
    const bool named = std::exchange(name_next, false);
    if (token.kind == Token::symbol && token.text.size() == 1 && at != At::clause) {
      switch (token.text[0]) {
        case ';': at = At::clause; break;
        case '{': at = subquery_at(i + 1) ? At::clause : At::operand; break;
        case ')':
        case ']':
        case '}': at = At::after_operand; break;
        case '.':
        case ':':
        case '$':
          name_next = true;
          at = At::operand;
          break;
        case '*': at = at == At::operand ? At::after_operand : At::operand; break;  // RETURN *, count(*)
        default: at = At::operand;
      }
      continue;
    }
    if (at == At::clause && symbol(i, ';')) continue;
    if (token.kind != Token::word || named) {
      if (at == At::clause) return refused(token);
      at = At::after_operand;
      continue;
    }
    std::string word = upper_ascii(token.text);
    if (at == At::operand) {
      if (one_of(word, prefix_words)) continue;
      if (one_of(word, writing_words) && !symbol(i + 1, ':') && !symbol(i + 1, '.')) return refused(token);
      at = At::after_operand;
      continue;
    }
    const bool allowed = at == At::clause ? one_of(word, reading_openers) : one_of(word, after_operand_words);
    if (!allowed) return refused(token);
    // The words of a clause or operator that come in pairs.
    const auto then = [&](std::initializer_list<std::string_view> next) {
      for (auto w : next) {
        if (is_word(i + 1, w)) {
          ++i;
          return true;
        }
      }
      return false;
    };
    if ((word == "OPTIONAL" && !then({"MATCH", "CALL"})) || (word == "ORDER" && !then({"BY"})) ||
        ((word == "STARTS" || word == "ENDS") && !then({"WITH"}))) {
      return refused(token);
    }
    if (word == "OPTIONAL") word = upper_ascii(tokens[i].text);
    if (word == "CALL") {
      std::string procedure;
      for (std::size_t j = i + 1; j < tokens.size() && (tokens[j].kind == Token::word || tokens[j].kind == Token::name);
           j += 2) {
        procedure += name_of(tokens[j]);
        i = j;
        if (!symbol(j + 1, '.')) break;
        procedure += '.';
      }
      if (std::find(procedures.begin(), procedures.end(), procedure) == procedures.end()) return "CALL";
      at = At::after_operand;
    } else if (word == "UNION") {
      then({"ALL", "DISTINCT"});
      at = At::clause;
    } else if (word == "ASC" || word == "ASCENDING" || word == "DESC" || word == "DESCENDING" || word == "END") {
      at = At::after_operand;
    } else {
      name_next = word == "AS";
      at = At::operand;
    }
  }
  return std::nullopt;
}

void log_failure(std::string_view query, const std::exception& error) {
  logger().error("Invalid Cypher input query: {} characters\nError: {}", vexl_text::length(query), error.what());
  logger().debug("Invalid Cypher input query: {}", query);
}

}  // namespace

std::string clean_cypher_query(std::string_view query) {
  try {
    vexl_text::length(query);
  } catch (const vexl_text::UnicodeError& error) {
    logger().error("Invalid Cypher input query: {} bytes\nError: {}", query.size(), error.what());
    throw RetrievalTypeError("The Cypher query is invalid. Fix the query syntax and retry.", std::current_exception());
  }
  try {
    return clean_steps(query);
  } catch (const vexl_text::RegexError& error) {
    log_failure(query, error);
    throw;
  }
}

const std::vector<std::string>& read_only_procedures() {
  static const std::vector<std::string> procedures = {
      "db.index.vector.queryNodes",   "db.index.vector.queryRelationships", "db.index.fulltext.queryNodes",
      "db.index.fulltext.queryRelationships", "db.labels", "db.relationshipTypes", "db.propertyKeys"};
  return procedures;
}

const std::vector<std::string>& refused_cypher_functions() {
  static const std::vector<std::string> families = {"apoc.cypher.*", "apoc.load.*", "apoc.import.*",
                                                    "apoc.export.*", "apoc.periodic.*", "apoc.do.*",
                                                    "apoc.bolt.*",   "apoc.static.*"};
  return families;
}

std::string clean_read_only_cypher_query(std::string_view query, std::span<const std::string> procedures,
                                         std::span<const std::string> more_refused_functions) {
  std::string cleaned = clean_cypher_query(query);
  RefusedFunctions refused;
  refused.add(refused_cypher_functions());
  refused.add(more_refused_functions);
  // The check reads the cleaned text, as the store will.
  if (const auto found = first_non_reading(cleaned, procedures, refused)) {
    throw RetrievalValueError(fmt::format(
        "The Cypher query is not read-only: it uses {}. Pass a query that only reads, or a validator that allows "
        "writes, and retry.",
        *found));
  }
  return cleaned;
}

}  // namespace vexl_retrieval::retriever::graph_retriever
