#include "vexl_retrieval/reranker/jina_reranker.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "vexl_http/client_session.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/_http_session.hpp"
#include "vexl_retrieval/reranker/jina_error_extractor.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::reranker {

const vexl_core::RetryConfig JINA_RETRY_CONFIG{
    .max_retries = 2,
    .base_delay = std::chrono::seconds(1),
    .max_delay = std::chrono::seconds(4),
    .jitter = false,
    .retry_on_exceptions = {vexl_core::match<JinaServerError>(), vexl_core::match<vexl_http::ClientError>()},
    .non_retryable_exceptions = {vexl_core::match<JinaClientError>()},
    .error_translators = {JinaErrorTranslator()},
};

JinaReranker::JinaReranker(JinaRerankerOptions options)
    : model(std::move(options.model)),
      top_n(options.top_n),
      timeout(options.timeout),
      fallback_to_original(options.fallback_to_original),
      api_url(std::move(options.api_url)),
      ca_pem(std::move(options.ca_pem)) {
  _validate_and_store_api_key(std::move(options.api_key));
  _logger().info("Successfully initialized JinaReranker with model {}", model);
}

JinaReranker::~JinaReranker() = default;

void JinaReranker::_validate_and_store_api_key(vexl_core::Secret api_key) {
  if (api_key.empty()) {
    const char* from_env = std::getenv("JINA_API_KEY");
    if (from_env != nullptr) api_key = vexl_core::Secret(from_env);
  }
  if (vexl_text::strip(api_key.reveal()).empty()) {
    throw RetrievalValueError(
        "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.");
  }
  if (detail::has_control_character(api_key.reveal())) {
    throw RetrievalValueError(
        "The API key holds a control character, such as a trailing newline. Remove it from api_key or "
        "JINA_API_KEY and retry.");
  }
  _api_key = std::move(api_key);
}

std::shared_ptr<vexl_http::ClientSession> JinaReranker::_get_session() {
  return detail::session_in(_session, timeout, ca_pem);
}

vexl_core::awaitable<void> JinaReranker::close() { return detail::close_session(_session); }

std::size_t JinaReranker::connections_opened() const noexcept { return detail::connections_opened(_session); }

nlohmann::ordered_json JinaReranker::_build_request_payload(const std::vector<vexl_core::Chunk>& chunks,
                                                            const std::string& query) const {
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  for (const auto& chunk : chunks) documents.push_back(chunk.content);
  nlohmann::ordered_json payload = {
      {"model", model}, {"query", query}, {"documents", std::move(documents)}, {"return_documents", false}};
  if (top_n) {
    const auto count = static_cast<long long>(chunks.size());
    payload["top_n"] = *top_n <= count ? static_cast<long long>(*top_n) : count;
  }
  return payload;
}

vexl_core::awaitable<nlohmann::ordered_json> JinaReranker::_call_jina_api_once(nlohmann::ordered_json payload) {
  const auto session = _get_session();
  const vexl_http::RequestOptions options{.headers = {{"Content-Type", "application/json"}},
                                          .auth = vexl_http::BearerAuth{.token = _api_key}};
  const auto response = co_await session->post(api_url, std::move(payload), options);
  if (response.status() != 200) {
    throw vexl_http::ClientResponseError(response.status(), response.text(), response.url());
  }
  auto reply = response.json();
  if (!reply.is_object() || !reply.contains("results")) {
    throw RetrievalRuntimeError(
        "The reranker service returned an unexpected response. Check the service configuration and retry.");
  }
  co_return reply;
}

vexl_core::awaitable<nlohmann::ordered_json> JinaReranker::_call_jina_api(nlohmann::ordered_json payload) {
  // Each attempt sends its own copy of the body.
  const auto attempt = [this, &payload] { return _call_jina_api_once(payload); };
  const vexl_core::RetryConfig& config = JINA_RETRY_CONFIG;
  co_return co_await vexl_core::retry(attempt, config);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> JinaReranker::_rerank(std::vector<vexl_core::Chunk> chunks,
                                                                           std::optional<std::string> query) {
  if (chunks.size() <= 1) co_return chunks;
  const std::string query_text = query.value_or("");
  auto payload = _build_request_payload(chunks, query_text);
  const auto count = chunks.size();
  _logger().debug("Reranking {} chunks using query: '{}' with model {}", count, query_text, model);

  std::exception_ptr failure;
  bool raise_unchanged = false;
  try {
    const auto reply = co_await _call_jina_api(std::move(payload));
    // The fallback needs the input whole, and a bad index fails midway.
    auto reordered = reorder_by_index(fallback_to_original ? chunks : std::move(chunks), reply["results"]);
    _logger().info("Successfully reranked {} chunks, returning {} results", count, reordered.size());
    co_return reordered;
  } catch (const JinaAPIError&) {
    failure = std::current_exception();
    raise_unchanged = true;
  } catch (const vexl_http::ClientError&) {
    failure = std::current_exception();
    raise_unchanged = true;
  } catch (const vexl_core::KeyError&) {
    failure = std::current_exception();
  } catch (const vexl_core::IndexError&) {
    failure = std::current_exception();
  }
  if (fallback_to_original) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    }
    _logger().warning("Failed to rerank chunks with Jina API: {}, falling back to original chunks", text);
    co_return chunks;
  }
  if (raise_unchanged) std::rethrow_exception(failure);
  throw RetrievalRuntimeError(
      "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.", failure);
}

}  // namespace vexl_retrieval::reranker
