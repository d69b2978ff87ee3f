#pragma once
// Text embeddings from a text-embeddings-inference server's /embed endpoint.
//
//   auto embedder = std::make_shared<TEIEMInvoker>(TEIEMInvokerOptions{.url = "http://127.0.0.1:8080"});
//
// POSTs batches of at most `batch_size` texts, in order, to <url>/embed
// (without `url`, the address is read once from VEXL_TEI_URL).
// Authentication is a bearer key or a login with a password, never both;
// with neither, a key is read once from VEXL_EM_API_KEY. Each reply must
// hold one vector per text, of one length, with finite values; otherwise
// `ProviderOutputError`.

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

struct TEIEMInvokerOptions {
  std::string url = {};
  vexl_core::Secret api_key = {};
  std::string username = {};
  vexl_core::Secret password = {};
  bool normalize = true;
  bool truncate = false;
  std::size_t batch_size = 32;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // None: `provider_retry_config()`.
  std::optional<vexl_core::RetryConfig> retry = std::nullopt;
  std::optional<std::string> ca_pem = std::nullopt;
};

class TEIEMInvoker : public BaseEMInvoker {
 public:
  static constexpr std::string_view provider = "tei";
  static constexpr const char* api_key_env = "VEXL_EM_API_KEY";
  static constexpr const char* url_env = "VEXL_TEI_URL";

  // Throws `InvokerValueError` for a missing or bad URL, a key given with a
  // login, or a batch size of zero.
  explicit TEIEMInvoker(TEIEMInvokerOptions options);

  const vexl_http::Url& url() const noexcept { return client_.config().url; }

 protected:
  vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override;

 private:
  bool normalize_;
  bool truncate_;
  std::size_t batch_size_;
  ProviderCallSite site_;
  vexl_http::ServiceClient client_;
};

}  // namespace vexl_inference
