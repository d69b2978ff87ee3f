#pragma once
// Remote models for the examples, chosen by environment variables. Each
// function returns null when its variables are unset (or empty):
//
//   VEXL_LM_BASE_URL, VEXL_LM_MODEL  an OpenAI-compatible chat model
//                                    (key, if any: VEXL_LM_API_KEY)
//   VEXL_EM_BASE_URL, VEXL_EM_MODEL  an OpenAI-compatible embedding model
//                                    (key, if any: VEXL_EM_API_KEY)
//   VEXL_TEI_URL                     a text-embeddings-inference server, used
//                                    when the VEXL_EM_ pair is unset
//
// One variable of a pair without the other is refused, so a typo does not
// silently fall back to the local models.

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vexl_inference/em_invoker.hpp"
#include "vexl_inference/lm_invoker.hpp"
#include "vexl_inference/openai_compatible_em_invoker.hpp"
#include "vexl_inference/openai_compatible_lm_invoker.hpp"
#include "vexl_inference/tei_em_invoker.hpp"

namespace vexl_examples {

inline std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Both variables of a pair, or neither.
inline std::optional<std::pair<std::string, std::string>> env_pair(const char* url_name, const char* model_name) {
  auto url = env_setting(url_name);
  auto model = env_setting(model_name);
  if (!url && !model) return std::nullopt;
  if (!url || !model) {
    throw std::invalid_argument(std::string(url ? model_name : url_name) + " must be set together with " +
                                (url ? url_name : model_name));
  }
  return std::make_pair(std::move(*url), std::move(*model));
}

inline std::shared_ptr<vexl_inference::BaseLMInvoker> lm_invoker_from_env() {
  auto endpoint = env_pair("VEXL_LM_BASE_URL", "VEXL_LM_MODEL");
  if (!endpoint) return nullptr;
  // The address is left to the invoker, which reads the same variable and
  // names it when its value is not a URL.
  return std::make_shared<vexl_inference::OpenAICompatibleLMInvoker>(
      vexl_inference::OpenAICompatibleLMInvokerOptions{.model = endpoint->second});
}

inline std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker_from_env() {
  if (auto endpoint = env_pair("VEXL_EM_BASE_URL", "VEXL_EM_MODEL")) {
    return std::make_shared<vexl_inference::OpenAICompatibleEMInvoker>(
        vexl_inference::OpenAICompatibleEMInvokerOptions{.model = endpoint->second});
  }
  if (env_setting("VEXL_TEI_URL")) {
    return std::make_shared<vexl_inference::TEIEMInvoker>(vexl_inference::TEIEMInvokerOptions{});
  }
  return nullptr;
}

}  // namespace vexl_examples
