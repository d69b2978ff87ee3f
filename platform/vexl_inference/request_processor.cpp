/*
 * Runs one model call per request through a prompt-bound cascade built once at construction. The
 * prompt is bound to the main invoker and to each fallback. An `LMComponent` over that cascade
 * makes the calls. Each result becomes the parser's value, the structured output, or the text as a
 * JSON string.
 */
#include "vexl_inference/request_processor.hpp"

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/model_json.hpp"

namespace vexl_inference {
namespace {

LMInvokerCascade bound_cascade(const PromptTemplate& prompt, LMInvokerPtr lm_invoker,
                               std::vector<LMInvokerPtr> fallback_lms) {
  LMInvokerCascade cascade;
  // Each invoker, fallbacks included, gets its own copy bound to the same prompt.
  cascade.lm_invoker = bind_prompt(std::move(lm_invoker), prompt);
  for (auto& fallback : fallback_lms) cascade.fallback_lms.push_back(bind_prompt(std::move(fallback), prompt));
  return cascade;
}

}  // namespace

OutputParser json_output_parser() {
  return [](const std::string& text) {
    if (auto value = parse_model_json(text)) return std::move(*value);
    throw ProviderOutputError(
        "The language model's output is not valid JSON. Ask the model for JSON or use another parser, then retry.");
  };
}

// The initialisers depend on member declaration order. `prompt_` must be set before
// `bound_cascade` reads it, and `cascade_` before `component_` is built from it. Reordering the
// members would break this.
LMRequestProcessor::LMRequestProcessor(PromptTemplate prompt, LMInvokerPtr lm_invoker,
                                       LMRequestProcessorOptions options)
    : prompt_(std::move(prompt)),
      cascade_(bound_cascade(prompt_, std::move(lm_invoker), std::move(options.fallback_lms))),
      output_parser_(std::move(options.output_parser)),
      component_(cascade_) {}

vexl_core::awaitable<nlohmann::ordered_json> LMRequestProcessor::process(PromptVariables variables) {
  std::vector<Message> history;
  co_return co_await process(std::move(variables), std::move(history));
}

vexl_core::awaitable<nlohmann::ordered_json> LMRequestProcessor::process(PromptVariables variables,
                                                                         std::vector<Message> history) {
  LMCallOptions options;
  options.history = std::move(history);
  LMOutput output = co_await component_._invoke_lm(std::move(variables), std::move(options));
  // A parser takes precedence over structured output. It then sees the JSON serialised into the
  // text by `LMOutput::from_structured`.
  if (output_parser_) co_return output_parser_(output.text);
  if (!output.structured_output.is_null()) co_return std::move(output.structured_output);
  co_return nlohmann::ordered_json(std::move(output.text));
}

// Returns a copy, so the caller cannot alter the processor's own cascade.
LMInvokerCascade LMRequestProcessor::to_lm_invoker_cascade() const { return cascade_; }

}  // namespace vexl_inference
