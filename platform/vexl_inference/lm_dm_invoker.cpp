/*
 * Answers decisions-model questions with a single language-model call. `request_text` serializes
 * the state and questions into the user message, `answers_schema` builds a JSON Schema requiring
 * one answer per question, and `_invoke` sends both with a fixed system prompt. When the inner
 * invoker returns structured output, `BaseLMInvoker::invoke` has already validated it against that
 * schema; when it returns only text, the text is parsed and validated here. Each answer found is
 * then turned into a score or choice answer keyed by question name.
 */
#include "vexl_inference/lm_dm_invoker.hpp"

#include <string>
#include <vector>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

namespace {

using Json = nlohmann::ordered_json;

// Its wording about levels and options must match the keys that `request_text` writes.
constexpr const char* system_prompt =
    "You are a decisions model. Read the state, a set of named texts, and answer every question about it.\n"
    "A score question lists its criteria as levels, level 0 first: answer with the number of the level that fits "
    "best.\n"
    "A choice question lists its options: answer with one option, exactly as written.\n"
    "Reply with one JSON object that holds the answer of every question under the question's name.";

// A score question lists its criteria under "levels" keyed by index as text, so ["off", "partial",
// "exact"] becomes {"0": "off", "1": "partial", "2": "exact"}; any other type lists them under
// "options" in order.
std::string request_text(const DMState& state, const DMQuestions& questions) {
  Json request = {{"state", Json::object()}, {"questions", Json::object()}};
  for (const auto& [name, text] : state) request["state"][name] = text;
  for (const auto& [name, question] : questions) {
    Json asked = {{"type", to_string(question.type)}, {"instructions", question.instructions}};
    if (question.type == DMQuestionType::SCORE) {
      Json levels = Json::object();
      for (std::size_t level = 0; level < question.criteria.size(); ++level) {
        levels[std::to_string(level)] = question.criteria[level];
      }
      asked["levels"] = std::move(levels);
    } else {
      asked["options"] = question.criteria;
    }
    request["questions"][name] = std::move(asked);
  }
  return request.dump(2);
}

// Every output error carries the same retry advice.
[[noreturn]] void output_error(const std::string& message) {
  throw ProviderOutputError(message + " Check the model and the schema, then retry.");
}

}  // namespace

LMDMInvoker::LMDMInvoker(std::shared_ptr<BaseLMInvoker> lm_invoker) : lm_invoker_(std::move(lm_invoker)) {
  if (!lm_invoker_) throw InvokerValueError("The language-model invoker is missing. Pass an invoker and retry.");
}

// A score question with three criteria gets an integer from 0 to 2; a choice question gets an enum
// of its options. Every question name is required and other keys are refused.
Json LMDMInvoker::answers_schema(const DMQuestions& questions) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, question] : questions) {
    if (question.type == DMQuestionType::SCORE) {
      properties[name] = {{"type", "integer"}, {"minimum", 0}, {"maximum", question.criteria.size() - 1}};
    } else {
      properties[name] = {{"type", "string"}, {"enum", question.criteria}};
    }
    required.push_back(name);
  }
  return {{"title", "DMAnswers"},
          {"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

vexl_core::awaitable<DMResponse> LMDMInvoker::_invoke(DMState state, DMQuestions questions,
                                                      std::optional<vexl_core::Kwargs> hyperparameters) {
  // An absent or null value means no hyperparameters; anything else that is not an object is
  // refused before the model is called.
  if (hyperparameters && !hyperparameters->is_null() && !hyperparameters->is_object()) {
    throw InvokerValueError("The hyperparameters must be a JSON object. Pass model options by name and retry.");
  }
  LMInvokeOptions options;
  // This schema replaces any schema the inner invoker carries for this call.
  options.response_schema = ResponseSchema(answers_schema(questions));
  if (hyperparameters && hyperparameters->is_object()) options.hyperparameters = std::move(*hyperparameters);
  std::vector<Message> messages = {Message::system(system_prompt), Message::user(request_text(state, questions))};

  auto output = co_await lm_invoker_->invoke(std::move(messages), std::move(options));
  // An invoker without structured output gives the JSON as its text.
  Json answers = std::move(output.structured_output);
  // On the text path the schema check that `invoke` makes for structured output is done here;
  // parsing with exceptions off yields a discarded value instead of throwing.
  if (answers.is_null()) {
    answers = Json::parse(output.text, nullptr, false);
    if (answers.is_discarded()) output_error("The decisions model's answers are not valid JSON.");
    try {
      answers = ResponseSchema(answers_schema(questions)).validate(answers);
    } catch (const std::exception&) {
      output_error("The decisions model's answers do not match the questions.");
    }
  }
  // Checked on both paths before the loop reads members by name.
  if (!answers.is_object()) output_error("The decisions model's answers are not a JSON object.");
  DMResponse response;
  for (const auto& [name, question] : questions) {
    // Answers are looked up by question name; a question without an answer is left out of the
    // response.
    const auto found = answers.find(name);
    if (found == answers.end()) continue;
    if (question.type == DMQuestionType::SCORE) {
      // A score keeps its JSON value; a choice is read as a string.
      response.answers.emplace(name, ScoreAnswer(*found));
    } else {
      response.answers.emplace(name, ChoiceAnswer{found->get<std::string>()});
    }
  }
  co_return response;
}

}  // namespace vexl_inference
