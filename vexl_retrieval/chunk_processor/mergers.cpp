#include "vexl_retrieval/chunk_processor/mergers.hpp"

#include <algorithm>
#include <cstddef>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::chunk_processor {

using json = nlohmann::ordered_json;

namespace {

// Length of the longest prefix of `second` that is also a suffix of `first`,
// found with the prefix function of second + separator + first: linear in
// the window instead of one comparison per candidate length.
std::size_t longest_border(const std::u32string& first, const std::u32string& second) {
  constexpr char32_t separator = 0xFFFFFFFF;  // not a code point, so it matches nothing
  std::u32string text = second;
  text.push_back(separator);
  text += first;
  std::vector<std::size_t> border(text.size(), 0);
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && text[i] != text[k]) k = border[k - 1];
    if (text[i] == text[k]) ++k;
    border[i] = k;
  }
  return border.back();
}

}  // namespace

namespace detail {

std::string get_common_prefix(const std::vector<std::string>& strings) {
  if (strings.empty()) return {};
  std::vector<std::vector<std::string>> lines;
  lines.reserve(strings.size());
  std::size_t shortest = SIZE_MAX;
  for (const auto& s : strings) {
    lines.push_back(vexl_text::splitlines(s, /*keepends=*/true));
    shortest = std::min(shortest, lines.back().size());
  }
  std::string prefix;
  bool appended = false;
  for (std::size_t p = 0; p < shortest; ++p) {
    const std::string& line = lines[0][p];
    bool all_equal = std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return l[p] == line; });
    if (!all_equal) break;
    // A bare carriage return or another boundary does not end a shared line.
    if (!line.empty() && line.back() == '\n') {
      prefix += line;
      appended = true;
      continue;
    }
    bool last_for_all = std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return l.size() == p + 1; });
    if (last_for_all && appended) prefix += line;
    break;
  }
  return prefix;
}

std::string find_overlap(std::string_view first, std::string_view second, int min_overlap, int max_window) {
  if (max_window <= 0) return {};
  std::u32string tail = vexl_text::decode(vexl_text::slice(first, -static_cast<std::ptrdiff_t>(max_window)));
  std::u32string head = vexl_text::decode(vexl_text::slice(second, 0, max_window));
  // The border never exceeds the shorter window, and the longest one decides:
  // when it is too short, every shorter candidate is too.
  std::size_t length = longest_border(tail, head);
  if (length == 0 || length < static_cast<std::size_t>(std::max(min_overlap, 1))) return {};
  return vexl_text::encode(std::u32string_view(head).substr(0, length));
}

}  // namespace detail

Merger concatenate(ConcatenateOptions options) {
  return [delimiter = std::move(options.delimiter)](const std::vector<json>& values) -> json {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += delimiter;
      joined += vexl_model::py_str(values[i]);
    }
    return joined;
  };
}

json pick_first(const std::vector<json>& values) { return values.empty() ? json(nullptr) : values.front(); }

json pick_last(const std::vector<json>& values) { return values.empty() ? json(nullptr) : values.back(); }

namespace {

std::string merge_overlapping(const std::vector<json>& values, const MergeOverlappingStringsOptions& options) {
  std::vector<std::string> pieces;
  pieces.reserve(values.size());
  for (const auto& value : values) pieces.push_back(vexl_model::py_str(value));
  std::string prefix = detail::get_common_prefix(pieces);
  for (auto& piece : pieces) piece.erase(0, prefix.size());
  // The right piece of a pair enters the search uncut; each piece loses at
  // most its end.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string overlap = detail::find_overlap(pieces[i], pieces[i + 1], options.min_overlap, options.max_window);
    pieces[i].resize(pieces[i].size() - overlap.size());
  }
  std::string merged;
  bool first = true;
  auto add = [&](std::string_view piece) {
    std::string stripped = vexl_text::strip(piece);
    if (stripped.empty()) return;
    if (!first) merged += options.delimiter;
    merged += stripped;
    first = false;
  };
  add(prefix);
  for (const auto& piece : pieces) add(piece);
  return merged;
}

}  // namespace

Merger merge_overlapping_strings(MergeOverlappingStringsOptions options) {
  return [options = std::move(options)](const std::vector<json>& values) -> json {
    try {
      return merge_overlapping(values, options);
    } catch (const vexl_text::UnicodeError& e) {
      // Text the caller handed over: the caller's value error, not the text helpers'.
      throw RetrievalValueError(e.message(), std::current_exception());
    }
  };
}

}  // namespace vexl_retrieval::chunk_processor
