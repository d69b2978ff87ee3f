/*
 * Extracts parameters with a language model. The query and the caller's keywords become the prompt
 * variables of one processor call, and the answer is kept only if it is a JSON object. A missing
 * processor, a failed call or a non-object answer all give an empty object and one warning.
 */
#include "vexl_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

#include "vexl_core/soft_fail.hpp"
#include "vexl_model/validation_error.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor {

LMBasedRetrievalParameterExtractor::LMBasedRetrievalParameterExtractor(
    std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor_, ParameterValidator validator_)
    : BaseRetrievalParameterExtractor(std::move(validator_)), lm_request_processor(std::move(lm_request_processor_)) {}

// Fails softly, as the host does, but says so in one line: an outage must
// not pass silently as "no parameters".
vexl_core::awaitable<Json> LMBasedRetrievalParameterExtractor::_extract_parameters(std::string query,
                                                                                  vexl_core::Kwargs kwargs) {
  if (!lm_request_processor) {
    _logger().warning("No request processor is set; the parameters are empty.");
    co_return Json::object();
  }
  vexl_inference::PromptVariables variables = Json::object();
  // The query is set first, so a "query" keyword would overwrite it; checked_extract in the base
  // class refuses such keywords before this runs.
  variables["query"] = std::move(query);
  for (auto& [name, value] : kwargs.items()) variables[name] = std::move(value);
  // `work` moves the variables out when it is called, so a second call would pass an emptied
  // object.
  auto work = [&] { return lm_request_processor->process(std::move(variables)); };
  // The error's type, not its text: the text may quote the query.
  vexl_core::SoftFailOptions options{.level = vexl_core::LogLevel::warning,
                                     .shows = vexl_core::SoftFailOptions::Shows::type,
                                     .suffix = "); the parameters are empty."};
  Json empty = Json::object();
  Json answer = co_await vexl_core::soft_fail(_logger(), "Parameter extraction by the language model failed (",
                                              std::move(empty), work, std::move(options));
  // A non-object answer, such as a list or a string, is logged only by its type name, like the
  // failure above.
  if (answer.is_object()) co_return answer;
  _logger().warning("Parameter extraction by the language model failed (the answer is a {}, not an object); the "
                    "parameters are empty.",
                    vexl_model::py_type_name(answer));
  co_return Json::object();
}

}  // namespace vexl_retrieval::retrieval_parameter_extractor
