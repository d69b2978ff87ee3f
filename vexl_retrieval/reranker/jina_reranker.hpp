#pragma once
// Reranking with the hosted Jina rerank service.
//
// One POST per call of {"model", "query", "documents", "return_documents":
// false, "top_n"} (top_n only when set, capped at the number of chunks); the
// reply's "results" name the chunks, best first, and are the new order of the
// same chunks. Lists of at most one chunk are returned as given.
//
// Requests run under `JINA_RETRY_CONFIG`: a 5xx reply (translated, also a
// `JinaServerError`) and an HTTP client error (transport, time-out, a reply
// not declared as JSON) are retried up to twice; any other status is
// translated (also a `JinaClientError`) and raised at once. What remains,
// and a reply whose results do not name chunks, returns the input with one
// warning under `fallback_to_original`; otherwise status and client errors
// are raised as they are and a bad index as `RetrievalRuntimeError`. A 200
// reply without "results" always raises `RetrievalRuntimeError`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_retrieval/reranker/_legacy_jina_errors.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_http {
class ServiceClient;
}

namespace vexl_retrieval::reranker {

inline constexpr std::string_view JINA_RERANK_API_URL = "https://api.jina.ai/v1/rerank";

// Shared by every Jina reranker.
extern const vexl_core::RetryConfig JINA_RETRY_CONFIG;

struct JinaRerankerOptions {
  std::string model = "jina-reranker-v3";
  // Empty: the environment variable JINA_API_KEY is read.
  vexl_core::Secret api_key = {};
  // The most results to ask for; none asks for all.
  std::optional<int> top_n = std::nullopt;
  // Bound of each attempt; read when the reranker's client is made.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  bool fallback_to_original = false;
  // Another endpoint and the roots to trust for it (tests, proxies); read
  // when the reranker's client is made.
  std::string api_url = std::string(JINA_RERANK_API_URL);
  std::optional<std::string> ca_pem = std::nullopt;
};

class JinaReranker : public BaseReranker {
 public:
  // Raises `RetrievalValueError` for a missing or blank key, and for a key
  // with a control character (a trailing newline from a file, say).
  explicit JinaReranker(JinaRerankerOptions options = {});
  ~JinaReranker() override;

  std::string model;
  std::optional<int> top_n;
  std::chrono::milliseconds timeout;
  bool fallback_to_original;
  std::string api_url;
  std::optional<std::string> ca_pem;

  // Closes the connections when a client is open; the reranker stays usable
  // (the next call opens a new client with the then current settings).
  vexl_core::awaitable<void> close();

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;

  void _validate_and_store_api_key(vexl_core::Secret api_key);
  // The client of the calls: made on first use, and again once closed.
  std::shared_ptr<vexl_http::ServiceClient> _get_session();
  nlohmann::ordered_json _build_request_payload(const std::vector<vexl_core::Chunk>& chunks,
                                                const std::string& query) const;
  // One call under `JINA_RETRY_CONFIG`; the reply, which holds "results".
  vexl_core::awaitable<nlohmann::ordered_json> _call_jina_api(nlohmann::ordered_json payload);

 private:
  std::shared_ptr<vexl_http::ServiceClient> _session;
  vexl_core::Secret _api_key;
};

}  // namespace vexl_retrieval::reranker
