#pragma once
// Text embeddings from an OpenAI-compatible /embeddings endpoint.
//
//   auto embedder = std::make_shared<OpenAICompatibleEMInvoker>(OpenAICompatibleEMInvokerOptions{
//       .base_url = "http://127.0.0.1:8000/v1", .model = "small-embed"});
//
// POSTs batches of at most `batch_size` texts, one after another, to
// <base_url>/embeddings with "encoding_format": "float". Without `base_url`
// the address is read once from VEXL_EM_BASE_URL. Without `api_key` the
// key is read once from VEXL_EM_API_KEY; with neither, no Authorization is
// sent. Every reply item's index must be in range and appear once, and all
// vectors must have the same length (`dimensions` when given) and finite
// values; otherwise `ProviderOutputError`.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_inference/em_invoker.hpp"
#include "vexl_inference/http_provider.hpp"

namespace vexl_inference {

struct OpenAICompatibleEMInvokerOptions {
  std::string base_url = {};
  std::string model = {};
  vexl_core::Secret api_key = {};
  // Asks the model for vectors of this length.
  std::optional<std::size_t> dimensions = std::nullopt;
  std::size_t batch_size = 100;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // None: `provider_retry_config()`.
  std::optional<vexl_core::RetryConfig> retry = std::nullopt;
  std::optional<std::string> ca_pem = std::nullopt;
};

class OpenAICompatibleEMInvoker : public BaseEMInvoker {
 public:
  static constexpr std::string_view provider = "openai-compatible";
  static constexpr const char* api_key_env = "VEXL_EM_API_KEY";
  static constexpr const char* base_url_env = "VEXL_EM_BASE_URL";

  // Throws `InvokerValueError` for a missing address or model, a bad URL
  // (the message names the setting and its value), or a batch size or
  // dimension count of zero.
  explicit OpenAICompatibleEMInvoker(OpenAICompatibleEMInvokerOptions options);

  const vexl_http::Url& url() const noexcept { return client_.config().url; }

 protected:
  vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override;

 private:
  std::string model_;
  std::optional<std::size_t> dimensions_;
  std::size_t batch_size_;
  ProviderCallSite site_;
  vexl_http::ServiceClient client_;
};

}  // namespace vexl_inference
