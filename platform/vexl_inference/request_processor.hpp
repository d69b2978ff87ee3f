#pragma once
// A prompt, a model with its fallbacks and an optional output parser in one
// object (the older way to call a model; new components use `LMComponent`).
//
//   LMRequestProcessor processor(PromptTemplate(system, "Question: {query}"), invoker,
//                                {.output_parser = json_output_parser()});
//   PromptVariables variables{{"query", question}};  // named first for g++ 12
//   nlohmann::ordered_json answer = co_await processor.process(variables);

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_inference/component.hpp"
#include "vexl_inference/prompt.hpp"

namespace vexl_inference {

// Turns a model's text into a value; throws to refuse it.
using OutputParser = std::function<nlohmann::ordered_json(const std::string& text)>;

// Reads the text with `parse_model_json` (strict JSON, optionally in one
// ```json fence); anything else raises `ProviderOutputError`.
OutputParser json_output_parser();

struct LMRequestProcessorOptions {
  std::vector<LMInvokerPtr> fallback_lms = {};
  OutputParser output_parser = {};
};

class LMRequestProcessor {
 public:
  // Throws `InvokerValueError` for a null invoker or fallback.
  LMRequestProcessor(PromptTemplate prompt, LMInvokerPtr lm_invoker, LMRequestProcessorOptions options = {});

  // One model call with the prompt variables (a JSON object): the parser's
  // value when there is a parser, else the structured output when the model
  // gave one, else the text as a JSON string.
  vexl_core::awaitable<nlohmann::ordered_json> process(PromptVariables variables, std::vector<Message> history);
  vexl_core::awaitable<nlohmann::ordered_json> process(PromptVariables variables);

  // The invoker and its fallbacks, each carrying this processor's prompt.
  LMInvokerCascade to_lm_invoker_cascade() const;

  const PromptTemplate& prompt() const noexcept { return prompt_; }
  const OutputParser& output_parser() const noexcept { return output_parser_; }

 private:
  PromptTemplate prompt_;
  LMInvokerCascade cascade_;  // prompt bound
  OutputParser output_parser_;
  LMComponent component_;
};

}  // namespace vexl_inference
