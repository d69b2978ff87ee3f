#include "vexl_retrieval/retriever/graph_retriever/util.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
// comment, "/*" a block comment and a backtick a name (a doubled backtick
// stands for one). With `fences`, a run of two or more backticks outside
// spans is a code fence, plain text, so that the query inside it is read.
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
      span.end = std::min(text.find('\n', at), text.size());
      span.terminated = span.end < text.size();
    } else if (c == '/' && next == '*') {
      span.kind = Span::block_comment;
      const std::size_t close = text.find("*/", at + 2);
      span.terminated = close != std::string_view::npos;
      if (span.terminated) span.end = close + 2;
    } else if (c == '`' && fences && next == '`') {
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

// The query as the clean-up works on it: the text, and the literals and
// comments of the original query, which no step changes. (Names are plain
// text to the clean-up: it removes their backticks.)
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

void remove_backticks(Query& query) {
  std::vector<Edit> edits;
  each_gap(query, [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) {
      if (query.text[at] == '`') edits.push_back({at, at + 1});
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
  Query query{std::string(input), {}};
  for (const auto& span : lex(input, true)) {
    if (span.kind != Span::name) query.kept.push_back(span);
  }
  remove_backticks(query);
  collapse_whitespace(query);
  remove_cypher_tag(query);
  upper_keywords(query);
  tidy_maps(query);
  strip(query);
  return std::move(query.text);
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

std::string clean_read_only_cypher_query(std::string_view query) {
  static const vexl_text::Regex writes(
      R"(\b(create|merge|delete|detach|set|remove|drop|foreach|load|call|alter|grant|deny|revoke)\b)",
      vexl_text::RegexFlag::ignorecase);
  std::string cleaned = clean_cypher_query(query);
  // The check reads the cleaned text as the store will: its own spans.
  const auto found = clause_words(writes, cleaned, lex(cleaned, false));
  if (!found.empty()) {
    throw RetrievalValueError(fmt::format(
        "The Cypher query is not read-only: it uses {}. Pass a query that only reads, or a validator that allows "
        "writes, and retry.",
        upper_keyword(found.front().group_or(0, ""))));
  }
  return cleaned;
}

}  // namespace vexl_retrieval::retriever::graph_retriever
