#pragma once
// A decisions model made of a language model with structured output.
//
//   auto judge = std::make_shared<LMDMInvoker>(build_lm_invoker("openai-compatible/small-chat", key, config));
//
// One request is one model call: the state and the questions go to the
// model as JSON, and the response schema asks for one answer per question
// name: an integer level from 0 to the highest for a score question, one of
// the options for a choice. Output that is not JSON or does not fit the
// schema raises `ProviderOutputError`. Registered as the decisions-model
// provider "openai-compatible".

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "vexl_inference/dm_invoker.hpp"
#include "vexl_inference/lm_invoker.hpp"

namespace vexl_inference {

class LMDMInvoker : public BaseDMInvoker {
 public:
  // Raises `InvokerValueError` for a null invoker.
  explicit LMDMInvoker(std::shared_ptr<BaseLMInvoker> lm_invoker);

  const std::shared_ptr<BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }

  // The JSON Schema of the answers to `questions`.
  static nlohmann::ordered_json answers_schema(const DMQuestions& questions);

 protected:
  vexl_core::awaitable<DMResponse> _invoke(DMState state, DMQuestions questions,
                                           std::optional<vexl_core::Kwargs> hyperparameters) override;

 private:
  std::shared_ptr<BaseLMInvoker> lm_invoker_;
};

}  // namespace vexl_inference
