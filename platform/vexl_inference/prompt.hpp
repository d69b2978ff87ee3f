#pragma once
// Prompt templates: a system and a user text with `{name}` placeholders.
//
//   PromptTemplate prompt("You rewrite search queries.", "Query: {query}");
//   auto messages = prompt.format_messages({{"query", "sourdough"}});
//
// "{{" and "}}" stand for literal braces; any other brace, and a placeholder
// whose name is not an identifier, is refused when the template is made.
// Filling is one pass: a value is inserted verbatim (a non-string as the host
// prints it) and never expanded again, so a value holding "{schema}" stays
// as it is. A variable the template names but the caller did not give is
// filled with "" and reported on the debug log.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_inference/schema.hpp"

namespace vexl_inference {

// Prompt variables: a JSON object from name to value.
using PromptVariables = nlohmann::ordered_json;

// One text with placeholders, checked and split once.
class TemplateText {
 public:
  // Throws `InvokerValueError` for a stray brace or a bad placeholder.
  explicit TemplateText(std::string text);

  const std::string& text() const noexcept { return text_; }
  // The placeholder names in order of appearance (repeats kept).
  std::vector<std::string> variables() const;
  std::string format(const PromptVariables& variables) const;

  friend bool operator==(const TemplateText& a, const TemplateText& b) { return a.text_ == b.text_; }

 private:
  struct Piece {
    std::string text;
    bool placeholder = false;
  };
  std::string text_;
  std::vector<Piece> pieces_;
};

class PromptTemplate {
 public:
  PromptTemplate() = default;
  // Throws `InvokerValueError` when either text is not a valid template.
  explicit PromptTemplate(std::optional<std::string> system, std::optional<std::string> user = std::nullopt);

  std::optional<std::string> system() const;
  std::optional<std::string> user() const;

  // The messages of one call: the filled system text (when there is one),
  // then `history`, then one user message: the filled user text; without a
  // user text, the "query" variable; without it, one "name: value" line per
  // variable.
  std::vector<Message> format_messages(const PromptVariables& variables,
                                       const std::vector<Message>& history = {}) const;

  friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;

 private:
  std::optional<TemplateText> system_;
  std::optional<TemplateText> user_;
};

// A variable's text in a prompt: a string as it is, any other value as the
// host prints it.
std::string prompt_value_text(const nlohmann::ordered_json& value);

}  // namespace vexl_inference
