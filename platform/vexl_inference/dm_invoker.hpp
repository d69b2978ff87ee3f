#pragma once
// Decisions-model invokers: one request asks a model several named
// questions about a state (a few named texts) and gets one answer per name.
//
// A score question grades against a rubric: `criteria` lists its levels,
// lowest first, and the answer is a level from 0 to the number of levels
// minus one. A choice question picks one of its `criteria`.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"

namespace vexl_inference {

enum class DMQuestionType { SCORE, CHOICE };

// "score", "choice".
std::string_view to_string(DMQuestionType type) noexcept;

struct DMQuestion {
  DMQuestionType type = DMQuestionType::SCORE;
  std::string instructions = {};
  std::vector<std::string> criteria = {};

  static DMQuestion score(std::string instructions, std::vector<std::string> criteria);
  static DMQuestion choice(std::string instructions, std::vector<std::string> options);

  friend bool operator==(const DMQuestion&, const DMQuestion&) = default;
};

// A graded level, kept as the JSON number the model gave (5, 3.5 or 5.0), so
// it prints as given.
class ScoreAnswer {
 public:
  // Raises `InvokerValueError` when `score` is not a number (a boolean is not).
  explicit ScoreAnswer(nlohmann::ordered_json score);

  const nlohmann::ordered_json& score() const noexcept { return score_; }
  double value() const { return score_.get<double>(); }

  friend bool operator==(const ScoreAnswer&, const ScoreAnswer&) = default;

 private:
  nlohmann::ordered_json score_;
};

struct ChoiceAnswer {
  std::string choice = {};

  friend bool operator==(const ChoiceAnswer&, const ChoiceAnswer&) = default;
};

using DMAnswer = std::variant<ScoreAnswer, ChoiceAnswer>;
using DMContent = std::string;
// Named texts the questions are about, in order.
using DMState = std::vector<std::pair<std::string, DMContent>>;
// Named questions, in the order they are asked.
using DMQuestions = std::vector<std::pair<std::string, DMQuestion>>;

struct DMResponse {
  std::map<std::string, DMAnswer, std::less<>> answers = {};
};

class BaseDMInvoker {
 public:
  virtual ~BaseDMInvoker() = default;
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

  // Asks every question in one request. Raises `InvokerValueError` for an
  // empty or repeated question name or a question without criteria.
  // `hyperparameters` (model options) go to the model as they are.
  vexl_core::awaitable<DMResponse> invoke(DMState state, DMQuestions questions,
                                          std::optional<vexl_core::Kwargs> hyperparameters);
  vexl_core::awaitable<DMResponse> invoke(DMState state, DMQuestions questions);

 protected:
  BaseDMInvoker() = default;

  virtual vexl_core::awaitable<DMResponse> _invoke(DMState state, DMQuestions questions,
                                                   std::optional<vexl_core::Kwargs> hyperparameters) = 0;
};

}  // namespace vexl_inference
