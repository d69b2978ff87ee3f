#pragma once
// A language model behind an OpenAI-compatible chat completions endpoint
// (OpenAI, vLLM, llama.cpp's server, Ollama, LiteLLM, ...).
//
//   auto model = std::make_shared<OpenAICompatibleLMInvoker>(OpenAICompatibleLMInvokerOptions{
//       .base_url = "https://api.example.com/v1", .model = "small-chat"});
//
// POSTs to <base_url>/chat/completions ("/chat/completions" is not added
// again when the address already ends with it); without `base_url` the
// address is read once from VEXL_LM_BASE_URL. Without `api_key` the key
// is read once, at construction, from VEXL_LM_API_KEY; with neither, no
// Authorization is sent. With a response schema the request asks for
// {"type": "json_schema"} output (with `strict_schema`, in the strict form of
// strict_schema.hpp) and the reply is read with `parse_model_json` (a
// ```json fence allowed) and validated.
// Failures are provider errors (`provider_error_translator`); transient ones
// are retried.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_inference/http_provider.hpp"
#include "vexl_inference/lm_invoker.hpp"

namespace vexl_inference {

struct OpenAICompatibleLMInvokerOptions {
  std::string base_url = {};
  std::string model = {};
  vexl_core::Secret api_key = {};
  // Request settings sent with every call (temperature, max_tokens, n, ...);
  // they may not set "model", "messages", "response_format" or "stream".
  nlohmann::ordered_json hyperparameters = nlohmann::ordered_json::object();
  std::optional<ResponseSchema> response_schema = std::nullopt;
  // Asks the server to follow the schema exactly (OpenAI's strict mode),
  // sending the schema in the strict form that mode requires.
  bool strict_schema = false;
  // Bound of each request.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // None: `provider_retry_config()`.
  std::optional<vexl_core::RetryConfig> retry = std::nullopt;
  // PEM certificates to trust instead of the system store.
  std::optional<std::string> ca_pem = std::nullopt;
};

class OpenAICompatibleLMInvoker : public BaseLMInvoker {
 public:
  static constexpr std::string_view provider = "openai-compatible";
  static constexpr const char* api_key_env = "VEXL_LM_API_KEY";
  static constexpr const char* base_url_env = "VEXL_LM_BASE_URL";

  // Throws `InvokerValueError` for a missing address or model, a bad URL
  // (the message names the setting and its value) or a reserved
  // hyperparameter.
  explicit OpenAICompatibleLMInvoker(OpenAICompatibleLMInvokerOptions options);

  const vexl_http::Url& url() const noexcept { return client_.config().url; }
  const nlohmann::ordered_json& hyperparameters() const noexcept { return hyperparameters_; }
  bool strict_schema() const noexcept { return strict_schema_; }

 protected:
  vexl_core::awaitable<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) override;

 private:
  std::string model_;
  nlohmann::ordered_json hyperparameters_;
  bool strict_schema_;
  ProviderCallSite site_;
  vexl_http::ServiceClient client_;
};

}  // namespace vexl_inference
