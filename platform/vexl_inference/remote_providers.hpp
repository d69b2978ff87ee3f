#pragma once
// The registry factories of the remote invokers: each reads a provider config
// (a JSON object of settings by name) and the credentials, and builds the
// invoker. Unknown settings and settings of the wrong type raise
// `InvokerValueError`.
//
//   "openai-compatible" chat (build_lm_invoker):  base_url, hyperparameters,
//       response_schema (a JSON Schema), strict_schema, timeout (seconds), ca_pem
//   "openai-compatible" decisions model (build_dm_invoker): the chat settings;
//       an `LMDMInvoker` over the chat invoker, which sets the schema per call
//   "openai-compatible" embeddings (build_em_invoker):  base_url, dimensions,
//       batch_size, timeout, ca_pem
//   "tei" embeddings (build_em_invoker):  url, normalize, truncate,
//       batch_size, timeout, ca_pem
//
// Credentials: none (the endpoint's environment variable is read), one key,
// or named values ("api_key"; for TEI also "username" and "password").

#include <memory>
#include <optional>

#include "vexl_inference/dm_invoker.hpp"
#include "vexl_inference/em_invoker.hpp"
#include "vexl_inference/lm_invoker.hpp"
#include "vexl_inference/model_id.hpp"

namespace vexl_inference {

// `response_schema`, when given, replaces the config's "response_schema".
std::shared_ptr<BaseLMInvoker> make_openai_compatible_lm_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config,
                                                                 const std::optional<ResponseSchema>& response_schema);
std::shared_ptr<BaseDMInvoker> make_openai_compatible_dm_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config);
std::shared_ptr<BaseEMInvoker> make_openai_compatible_em_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config);
std::shared_ptr<BaseEMInvoker> make_tei_em_invoker(const ModelId& model_id, const Credentials& credentials,
                                                   const ProviderConfig& config);

}  // namespace vexl_inference
