#include "vexl_retrieval/reranker/tei_reranker.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vexl_http/client_session.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_http/url.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/_http_session.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"

namespace vexl_retrieval::reranker {

namespace {

constexpr std::string_view suffix = "/rerank";

// ".../x", ".../x/" and ".../x//" all become ".../x/rerank"; ".../rerank"
// and ".../rerank/" stay ".../rerank". A query stays at the end.
std::string rerank_address(std::string url) {
  const auto query_at = url.find('?');
  std::string query = query_at == std::string::npos ? std::string() : url.substr(query_at);
  std::string path = url.substr(0, query_at);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.ends_with(suffix)) path += suffix;
  return path + query;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

vexl_http::Auth make_auth(const TEIRerankerOptions& options) {
  for (const auto* secret : {&options.username, &options.password, &options.api_key}) {
    if (detail::has_control_character(secret->reveal())) {
      throw RetrievalValueError(
          "The TEI credentials hold a control character. Remove it from the user name, password or API key and "
          "retry.");
    }
  }
  const bool basic = !options.username.empty() || !options.password.empty();
  if (basic && !options.api_key.empty()) {
    throw RetrievalValueError(
        "Basic credentials and an API key were both given, but a request carries one Authorization header. Pass "
        "either username and password or api_key and retry.");
  }
  if (!options.api_key.empty()) return vexl_http::BearerAuth{.token = options.api_key};
  if (!basic) return vexl_http::NoAuth{};
  if (options.username.reveal().find(':') != std::string::npos) {
    throw RetrievalValueError("The TEI user name holds a ':', which basic authentication cannot carry. Use a user "
                              "name without ':' and retry.");
  }
  return vexl_http::BasicAuth{.login = options.username.reveal(), .password = options.password};
}

const char* const failed_message =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";

}  // namespace

TEIReranker::TEIReranker(std::string url_, TEIRerankerOptions options)
    : url(rerank_address(std::move(url_))),
      auth(make_auth(options)),
      timeout(options.timeout),
      fallback_to_original(options.fallback_to_original),
      ca_pem(std::move(options.ca_pem)) {
  if (!std::holds_alternative<vexl_http::NoAuth>(auth)) {
    try {
      const auto parsed = vexl_http::parse_url(url);
      if (!parsed.tls() && !is_loopback(parsed.host)) {
        _logger().warning("TEI credentials are sent without TLS to {}; use an https:// address.", parsed.display());
      }
    } catch (const vexl_http::InvalidURL&) {
      // Reported by the first request, where the fallback decides.
    }
  }
}

TEIReranker::~TEIReranker() = default;

std::shared_ptr<vexl_http::ClientSession> TEIReranker::_get_session() {
  return detail::session_in(_session, timeout, ca_pem);
}

vexl_core::awaitable<void> TEIReranker::close() { return detail::close_session(_session); }

std::size_t TEIReranker::connections_opened() const noexcept { return detail::connections_opened(_session); }

vexl_core::awaitable<std::vector<vexl_core::Chunk>> TEIReranker::_rerank(std::vector<vexl_core::Chunk> chunks,
                                                                          std::optional<std::string> query) {
  if (!query || query->empty()) {
    throw RetrievalValueError(
        "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry.");
  }
  if (chunks.size() <= 1) co_return chunks;

  nlohmann::ordered_json texts = nlohmann::ordered_json::array();
  for (const auto& chunk : chunks) texts.push_back(chunk.content);
  nlohmann::ordered_json body = {{"query", *query}, {"texts", std::move(texts)}};

  std::exception_ptr failure;
  try {
    const auto session = _get_session();
    const vexl_http::RequestOptions options{.auth = auth};
    const auto response = co_await session->post(url, std::move(body), options);
    if (response.status() != 200) {
      const auto status_error = std::make_exception_ptr(
          vexl_http::ClientResponseError(response.status(), response.text(), response.url()));
      throw RetrievalRuntimeError(
          "The reranker service returned an error. Check the service configuration and connection, then retry.",
          status_error);
    }
    const auto results = response.json();
    // The fallback needs the input whole, and a bad index fails midway.
    co_return reorder_by_index(fallback_to_original ? chunks : std::move(chunks), results);
  } catch (const std::exception&) {
    vexl_core::rethrow_if_cancellation();
    failure = std::current_exception();
  }
  if (fallback_to_original) {
    _logger().warning("Failed to rerank chunks, falling back to original chunks.");
    co_return chunks;
  }
  throw RetrievalRuntimeError(failed_message, failure);
}

}  // namespace vexl_retrieval::reranker
