#pragma once
// What goes into a language model and what comes back.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_inference {

// One turn of a conversation. `role` is what the chat protocol calls it:
// "system", "user" or "assistant".
struct Message {
  std::string role = {};
  std::string content = {};

  static Message system(std::string content) { return {"system", std::move(content)}; }
  static Message user(std::string content) { return {"user", std::move(content)}; }
  static Message assistant(std::string content) { return {"assistant", std::move(content)}; }

  friend bool operator==(const Message&, const Message&) = default;
};

// The result of one model call. `texts` holds every choice the model gave,
// `text` the first of them ("" when there is none); `structured_output` is
// the JSON the model filled for a response schema, null when it filled none.
struct LMOutput {
  std::string text = {};
  std::vector<std::string> texts = {};
  nlohmann::ordered_json structured_output = nullptr;

  // An output of one text.
  static LMOutput from_text(std::string text) {
    LMOutput output;
    output.texts.push_back(text);
    output.text = std::move(text);
    return output;
  }
  // An output carrying structured JSON; its text is the JSON serialised.
  static LMOutput from_structured(nlohmann::ordered_json value) {
    LMOutput output = from_text(value.dump());
    output.structured_output = std::move(value);
    return output;
  }
};

}  // namespace vexl_inference
