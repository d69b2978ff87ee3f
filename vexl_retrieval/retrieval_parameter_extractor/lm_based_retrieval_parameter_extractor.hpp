#pragma once
// Retrieval parameters from a language model.
//
// The query and the caller's keywords become the prompt variables of one
// `LMRequestProcessor::process` call ("query" first). A JSON object answer is
// the parameters; any other answer, a missing processor and any ordinary
// error give `{}` and one warning naming the kind of failure (never the
// query, the variables or the answer). The result is then validated as every
// retrieval-parameter extractor's is, so a validator that needs keys turns
// such a failure into `RetrievalRuntimeError`. Cancellation passes through.

#include <memory>

#include "vexl_inference/request_processor.hpp"
#include "vexl_inference/uses_lm.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor {

class LMBasedRetrievalParameterExtractor : public BaseRetrievalParameterExtractor, public vexl_inference::UsesLM {
 public:
  // `lm_request_processor` may be null: every extraction then yields `{}`.
  explicit LMBasedRetrievalParameterExtractor(std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor,
                                              ParameterValidator validator = {});

  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor;

 protected:
  vexl_core::awaitable<Json> _extract_parameters(std::string query, vexl_core::Kwargs kwargs) override;
};

}  // namespace vexl_retrieval::retrieval_parameter_extractor
