// The Cypher clean-up and the read-only check on any bytes. Text that is not
// UTF-8 must be refused with the library's type error; for valid text, every
// string literal of the input must come out unchanged and in order. Anything
// but the library's own errors escaping is a finding.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/graph_retriever/util.hpp"
#include "vexl_text/unicode.hpp"

namespace {

// The string literals of `text`, read apart from the library: outside
// literals, comments (a line comment ends at a carriage return or line feed),
// code fences (two or more backticks) and backtick names a quote opens a
// literal, in which a backslash escapes the next byte.
std::vector<std::string_view> literals(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = std::min(text.find_first_of("\r\n", i), text.size());
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == '`' && i + 1 < text.size() && text[i + 1] == '`') {
      while (i + 1 < text.size() && text[i + 1] == '`') ++i;  // a code fence
    } else if (c == '`') {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] != '`' || (j + 1 < text.size() && text[j + 1] == '`' && ++j))) ++j;
      i = j;
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      found.push_back(text.substr(i, std::min(j + 1, text.size()) - i));
      i = std::min(j, text.size());
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexl_retrieval;
  const std::string_view input = vexl_fuzz::text(data, size);
  bool utf8 = true;
  try {
    vexl_text::length(input);
  } catch (const vexl_core::Error&) {
    utf8 = false;
  }
  std::string cleaned;
  try {
    cleaned = retriever::graph_retriever::clean_cypher_query(input);
  } catch (const RetrievalTypeError&) {
    if (utf8) std::abort();  // only text that is not UTF-8 is a type error
    return 0;
  } catch (const vexl_core::Error&) {
    return 0;  // a runaway match
  }
  if (!utf8) std::abort();
  std::size_t at = 0;
  for (const auto literal : literals(input)) {
    at = cleaned.find(literal, at);
    if (at == std::string::npos) std::abort();  // a literal was changed
    at += literal.size();
  }
  try {
    (void)retriever::graph_retriever::clean_read_only_cypher_query(input);
  } catch (const vexl_core::Error&) {
  }
  return 0;
}
