/*
 * Parses JSON that a model wrote. It first trims white space and strips at most one Markdown fence
 * whose opening line is empty or tagged json. A parse failure yields an empty optional instead of
 * an exception.
 */
#include "vexl_inference/model_json.hpp"

namespace vexl_inference {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The text inside one ``` or ```json fence, or the text itself.
std::string_view unfence(std::string_view text) {
  text = trim(text);
  // Six characters is the least text that can hold a separate opening and closing ``` pair.
  if (text.size() < 6 || text.substr(0, 3) != "```" || text.substr(text.size() - 3) != "```") return text;
  auto inner = text.substr(3, text.size() - 6);
  const auto line_end = inner.find('\n');
  if (line_end == std::string_view::npos) return text;
  const auto tag = trim(inner.substr(0, line_end));
  // Any other tag, such as "python", leaves the fenced text as it is, so the parse below fails and
  // no value is returned.
  if (!tag.empty() && tag != "json" && tag != "JSON") return text;
  return trim(inner.substr(line_end + 1));
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_model_json(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(unfence(text), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vexl_inference
