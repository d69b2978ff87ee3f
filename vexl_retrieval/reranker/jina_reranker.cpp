/*
 * Implements the Jina reranker: the constructor validates the key, and `_rerank` builds the
 * payload. It sends the payload through a lazily made `ServiceClient` under the shared retry
 * config, then reorders the chunks by the reply's result indexes. With `fallback_to_original`, the
 * whole call runs under `soft_fail`, which returns a copy of the input on the listed errors.
 * Without it, only `KeyError` and `IndexError` from reordering are wrapped in
 * `RetrievalRuntimeError`.
 */
#include "vexl_retrieval/reranker/jina_reranker.hpp"

#include <exception>
#include <span>
#include <utility>

#include "vexl_core/environment.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/jina_error_extractor.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::reranker {

// Two retries give at most three attempts. The translator runs first, so status errors are matched
// as `JinaServerError` or `JinaClientError`.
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
  // The fields are already set when the key is checked; a refused key throws before the success
  // log.
  _validate_and_store_api_key(std::move(options.api_key));
  _logger().info("Successfully initialized JinaReranker with model {}", model);
}

JinaReranker::~JinaReranker() = default;

void JinaReranker::_validate_and_store_api_key(vexl_core::Secret api_key) {
  // A given key wins over `JINA_API_KEY`. The strip is used only for the blank check, so
  // surrounding spaces are kept and sent.
  api_key = vexl_core::key_or_env(std::move(api_key), "JINA_API_KEY");
  if (vexl_text::strip(api_key.reveal()).empty()) {
    throw RetrievalValueError(
        "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.");
  }
  // `check_auth`'s `ValueError` is reported as a control-character problem, without the key in the
  // message.
  try {
    vexl_http::check_auth(vexl_http::BearerAuth{.token = api_key});
  } catch (const vexl_core::ValueError&) {
    throw RetrievalValueError(
        "The API key holds a control character, such as a trailing newline. Remove it from api_key or "
        "JINA_API_KEY and retry.");
  }
  _api_key = std::move(api_key);
}

std::shared_ptr<vexl_http::ServiceClient> JinaReranker::_get_session() {
  // The client is rebuilt when absent or closed, so settings changed since the last client take
  // effect on the next one.
  if (!_session || _session->closed()) {
    _session = std::make_shared<vexl_http::ServiceClient>(vexl_http::ServiceConfig{
        .url = vexl_http::parse_url(api_url),
        .auth = vexl_http::BearerAuth{.token = _api_key},
        .timeout = timeout,
        .ca_pem = ca_pem,
        .headers = {},
        .expected_status = 200,
        .translate_error = {},
        .retry = JINA_RETRY_CONFIG,
    });
  }
  return _session;
}

vexl_core::awaitable<void> JinaReranker::close() {
  // Copies the pointer so the client survives the await. `_session` is kept, and `_get_session`
  // replaces it once it reports closed.
  if (const auto client = _session) co_await client->close();
}

nlohmann::ordered_json JinaReranker::_build_request_payload(const std::vector<vexl_core::Chunk>& chunks,
                                                            const std::string& query) const {
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  for (const auto& chunk : chunks) documents.push_back(chunk.content);
  nlohmann::ordered_json payload = {
      {"model", model}, {"query", query}, {"documents", std::move(documents)}, {"return_documents", false}};
  if (top_n) {
    const auto count = static_cast<long long>(chunks.size());
    // Capped at the chunk count: a `top_n` of 20 with 5 chunks sends 5, and 0 is sent as 0.
    payload["top_n"] = *top_n <= count ? static_cast<long long>(*top_n) : count;
  }
  return payload;
}

vexl_core::awaitable<nlohmann::ordered_json> JinaReranker::_call_jina_api(nlohmann::ordered_json payload) {
  // Held here, so a client replaced by `close` lives until this call ends.
  const auto client = _get_session();
  auto reply = co_await client->call_json("POST", "", std::move(payload));
  if (!reply.is_object() || !reply.contains("results")) {
    throw RetrievalRuntimeError(
        "The reranker service returned an unexpected response. Check the service configuration and retry.", nullptr,
        vexl_core::DebugInfo{.address = client->config().url.display()});
  }
  co_return reply;
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> JinaReranker::_rerank(std::vector<vexl_core::Chunk> chunks,
                                                                           std::optional<std::string> query) {
  if (chunks.size() <= 1) co_return chunks;
  const std::string query_text = query.value_or("");
  auto payload = _build_request_payload(chunks, query_text);
  const auto count = chunks.size();
  _logger().debug("Reranking {} chunks using query: '{}' with model {}", count, query_text, model);

  std::vector<vexl_core::Chunk> input;
  // `chunks` is moved into `reorder_by_index` inside `call`, so the fallback result needs this
  // separate copy.
  if (fallback_to_original) input = chunks;  // a bad index fails midway
  // Captures by reference and moves `payload` and `chunks`, so it must run at most once.
  auto call = [&]() -> vexl_core::awaitable<std::vector<vexl_core::Chunk>> {
    const auto reply = co_await _call_jina_api(std::move(payload));
    auto reordered = reorder_by_index(std::move(chunks), reply["results"]);
    _logger().info("Successfully reranked {} chunks, returning {} results", count, reordered.size());
    co_return reordered;
  };
  if (fallback_to_original) {
    // A reply without "results" is not a failure of the service: it passes.
    vexl_core::SoftFailOptions options{
        .level = vexl_core::LogLevel::warning,
        .suffix = ", falling back to original chunks",
        .catches = {vexl_core::match<JinaAPIError>(), vexl_core::match<vexl_http::ClientError>(),
                    vexl_core::match<vexl_core::KeyError>(), vexl_core::match<vexl_core::IndexError>()},
        .secrets = std::span<const vexl_core::Secret>(&_api_key, 1)};
    // On a caught error, `soft_fail` logs one warning between this prefix and the suffix, masking
    // the key, and returns `input`.
    co_return co_await vexl_core::soft_fail(_logger(), "Failed to rerank chunks with Jina API: ", std::move(input),
                                            call, std::move(options));
  }
  // Without fallback, status and transport errors propagate as raised. Only a reply whose results
  // do not name chunks is wrapped, with the original error as the cause.
  std::exception_ptr bad_reply;
  try {
    co_return co_await call();
  } catch (const vexl_core::KeyError&) {
    bad_reply = std::current_exception();
  } catch (const vexl_core::IndexError&) {
    bad_reply = std::current_exception();
  }
  // `_session` is set here because `call` went through `_get_session`.
  throw RetrievalRuntimeError(
      "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.", bad_reply,
      vexl_core::DebugInfo{.address = _session->config().url.display()});
}

}  // namespace vexl_retrieval::reranker
