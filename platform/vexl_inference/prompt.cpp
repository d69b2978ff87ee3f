/*
 * Parses brace templates once into ordered literal and placeholder pieces, then fills them from a
 * JSON object of variables. It also assembles chat messages from optional system and user
 * templates. All brace checking happens at construction, so formatting never throws; it only logs
 * missing variables. Values become text through `prompt_value_text`, which the fallback user
 * message also uses.
 */
#include "vexl_inference/prompt.hpp"

#include <fmt/format.h>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_model/pyvalue.hpp"

namespace vexl_inference {
namespace {

const vexl_core::Logger& prompt_logger() {
  static const vexl_core::Logger logger = vexl_core::LoggerManager().get_logger("vexl_inference.prompt");
  return logger;
}

// Accepts ASCII letters, digits and underscores, with no leading digit. So "{0}", "{a.b}" and "{
// query }" are refused.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

[[noreturn]] void refuse(std::size_t position, std::string_view why) {
  throw InvokerValueError(fmt::format(
      "The prompt template has {} at offset {}. Write {{name}} for a variable and {{{{ or }}}} for a literal "
      "brace, then retry.",
      why, position));
}

}  // namespace

std::string prompt_value_text(const nlohmann::ordered_json& value) { return vexl_model::py_str(value); }

TemplateText::TemplateText(std::string text) : text_(std::move(text)) {
  std::string literal;
  const std::string_view t = text_;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A '}' is legal only as the first of a "}}" pair, and pairs are consumed left to right. So
    // "}}}" yields one literal '}' and then refuses the third brace.
    if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      refuse(i, "a single '}'");
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    // The name ends at the next brace of either kind. If that brace is a '{', as in "{a{b}}", the
    // placeholder is refused as unclosed.
    const auto close = t.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || t[close] != '}') refuse(i, "an unclosed '{'");
    const auto name = t.substr(i + 1, close - i - 1);
    if (!is_identifier(name)) refuse(i, "a placeholder that is not a name");
    // Pending literal text is flushed before each placeholder so the pieces keep template order.
    // For example, "Q: {q}!" becomes "Q: ", the placeholder q, then "!".
    if (!literal.empty()) pieces_.push_back({std::move(literal), false});
    literal.clear();
    pieces_.push_back({std::string(name), true});
    i = close;
  }
  if (!literal.empty()) pieces_.push_back({std::move(literal), false});
}

std::vector<std::string> TemplateText::variables() const {
  std::vector<std::string> names;
  for (const auto& piece : pieces_) {
    if (piece.placeholder) names.push_back(piece.text);
  }
  return names;
}

std::string TemplateText::format(const PromptVariables& variables) const {
  std::string out;
  out.reserve(text_.size());
  for (const auto& piece : pieces_) {
    if (!piece.placeholder) {
      out += piece.text;
      continue;
    }
    // A variables value that is not an object, such as null, counts as holding no names, so every
    // placeholder is filled with nothing.
    const auto found = variables.is_object() ? variables.find(piece.text) : variables.end();
    if (found == variables.end()) {
      // Only the name is logged, so variable values never reach the log.
      prompt_logger().debug("Prompt variable '{}' was not given; it is filled with an empty text.", piece.text);
      continue;
    }
    out += prompt_value_text(*found);
  }
  return out;
}

PromptTemplate::PromptTemplate(std::optional<std::string> system, std::optional<std::string> user) {
  if (system) system_.emplace(std::move(*system));
  if (user) user_.emplace(std::move(*user));
}

std::optional<std::string> PromptTemplate::system() const {
  if (!system_) return std::nullopt;
  return system_->text();
}

std::optional<std::string> PromptTemplate::user() const {
  if (!user_) return std::nullopt;
  return user_->text();
}

std::vector<Message> PromptTemplate::format_messages(const PromptVariables& variables,
                                                     const std::vector<Message>& history) const {
  std::vector<Message> messages;
  messages.reserve(history.size() + 2);
  if (system_) messages.push_back(Message::system(system_->format(variables)));
  messages.insert(messages.end(), history.begin(), history.end());
  if (user_) {
    messages.push_back(Message::user(user_->format(variables)));
    return messages;
  }
  // When "query" is present, it alone becomes the user text, even if other variables exist.
  // Otherwise the variables are listed in insertion order: {"a":"x","b":2} gives "a: x\nb: 2". A
  // non-object gives an empty user message.
  std::string content;
  if (variables.is_object()) {
    if (auto query = variables.find("query"); query != variables.end()) {
      content = prompt_value_text(*query);
    } else {
      for (const auto& [name, value] : variables.items()) {
        if (!content.empty()) content += '\n';
        content += fmt::format("{}: {}", name, prompt_value_text(value));
      }
    }
  }
  messages.push_back(Message::user(std::move(content)));
  return messages;
}

}  // namespace vexl_inference
