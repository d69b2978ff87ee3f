/*
 * Builds decisions-model questions and validates answers and question sets. Choice options share
 * the `criteria` field with score levels. `ScoreAnswer` keeps only JSON numbers. `invoke` checks
 * every question name and criteria list before delegating to the subclass's `_invoke`, so the
 * model is never asked an invalid question set.
 */
#include "vexl_inference/dm_invoker.hpp"

#include <set>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

std::string_view to_string(DMQuestionType type) noexcept {
  // Any type other than SCORE maps to "choice".
  return type == DMQuestionType::SCORE ? "score" : "choice";
}

DMQuestion DMQuestion::score(std::string instructions, std::vector<std::string> criteria) {
  return {.type = DMQuestionType::SCORE, .instructions = std::move(instructions), .criteria = std::move(criteria)};
}

// The options are stored in `criteria`, the same field that holds score levels.
DMQuestion DMQuestion::choice(std::string instructions, std::vector<std::string> options) {
  return {.type = DMQuestionType::CHOICE, .instructions = std::move(instructions), .criteria = std::move(options)};
}

ScoreAnswer::ScoreAnswer(nlohmann::ordered_json score) : score_(std::move(score)) {
  // `is_number` is false for booleans and strings, so `true` and "5" are refused.
  if (!score_.is_number()) {
    throw InvokerValueError(
        fmt::format("A score answer must be a number, not {}. Check the model output and retry.", score_.dump()));
  }
}

vexl_core::awaitable<DMResponse> BaseDMInvoker::invoke(DMState state, DMQuestions questions,
                                                       std::optional<vexl_core::Kwargs> hyperparameters) {
  // The set holds views into `questions`, which are valid because `questions` is not moved until
  // after the loop.
  std::set<std::string_view> names;
  for (const auto& [name, question] : questions) {
    // `insert(...).second` is false for a repeated name, so a duplicate throws just like an empty
    // name.
    if (name.empty() || !names.insert(name).second) {
      throw InvokerValueError(fmt::format(
          "The question name '{}' is empty or repeated. Give every question its own name and retry.", name));
    }
    if (question.criteria.empty()) {
      throw InvokerValueError(fmt::format(
          "The {} question '{}' has no criteria. Give it its levels or options and retry.",
          to_string(question.type), name));
    }
  }
  // Reached only when every question has passed, so `_invoke` always sees named, distinct
  // questions that have criteria.
  co_return co_await _invoke(std::move(state), std::move(questions), std::move(hyperparameters));
}

// Passes no hyperparameters, so `_invoke` receives `std::nullopt`.
vexl_core::awaitable<DMResponse> BaseDMInvoker::invoke(DMState state, DMQuestions questions) {
  return invoke(std::move(state), std::move(questions), std::nullopt);
}

}  // namespace vexl_inference
