/*
 * A SigV4-signed client for the Bedrock runtime's rerank call. The constructor checks the region,
 * derives or cleans the endpoint, and sets up one ServiceClient with signing, JSON headers, an
 * expected 200 status and a translator from refused statuses to BedrockError. rerank posts to
 * /model/<model>/invoke and checks for a results list. The client state sits behind a pointer, so
 * a move transfers it as a whole.
 */
#include "vexl_bedrock/bedrock_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "vexl_bedrock/sigv4.hpp"
#include "vexl_core/exceptions.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_http/url.hpp"

namespace vexl_bedrock {

namespace {

using namespace std::chrono_literals;

// For example, status 429 with type "ThrottlingException" and no message reads "Bedrock at <url>
// returned 429 ThrottlingException: (no message)", followed by any wait the server asked for.
std::string error_message(const vexl_http::ClientResponseError& reply) {
  const auto& type = reply.error_type();
  const auto& message = reply.service_message();
  return fmt::format("Bedrock at {} returned {}{}{}: {}{}", reply.url(), reply.status(), type.empty() ? "" : " ", type,
                     message.empty() ? "(no message)" : message, vexl_http::asked_wait(reply.retry_after()));
}

// A refused status becomes a `BedrockError`; a 200 reply that is not JSON
// keeps its type.
std::exception_ptr to_bedrock_error(std::exception_ptr error) {
  // Rethrows the error to dispatch on its type, and the first matching handler wins.
  // ContentTypeError and BedrockError are returned unchanged even if they also match a later
  // handler, and so is any type no handler names.
  try {
    std::rethrow_exception(error);
  } catch (const vexl_http::ContentTypeError&) {
  } catch (const BedrockError&) {
  } catch (const vexl_http::ClientResponseError& reply) {
    // Keeps the original error as the cause.
    return std::make_exception_ptr(BedrockError(reply, error));
  } catch (...) {
  }
  return error;
}

bool is_throttling_or_server_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BedrockError& e) {
    // Retries 429, any 5xx status, and throttling that is reported by error type under another
    // status. Anything that is not a BedrockError is not retried.
    return e.status() == 429 || e.status() >= 500 || e.error_type() == "ThrottlingException";
  } catch (...) {
    return false;
  }
}

}  // namespace

BedrockError::BedrockError(const vexl_http::ClientResponseError& reply, std::exception_ptr cause)
    : vexl_core::Error(error_message(reply), std::move(cause)) {
  init(reply);
}

vexl_core::RetryConfig bedrock_retry_config() {
  // Delays start at 1 s, are capped at 20 s and are jittered, and a server's Retry-After is
  // honoured.
  return {.max_retries = 2,
          .base_delay = 1s,
          .max_delay = 20s,
          .jitter = true,
          .retry_on_exceptions = {is_throttling_or_server_error},
          .non_retryable_exceptions = {},
          .error_translators = {},
          .use_retry_after = true};
}

// Accepts lowercase letters and digits in parts joined by single hyphens. "us-east-1" passes; "",
// "-us", "us--east", "us-" and "US" fail.
bool is_valid_region(std::string_view region) noexcept {
  bool part_started = false;
  for (char c : region) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part_started = true;
    } else if (c == '-' && part_started) {
      part_started = false;
    } else {
      return false;
    }
  }
  return part_started;
}

struct BedrockClientV2::State {
  std::string region;
  std::string endpoint;  // without a final "/"
  vexl_http::ServiceClient client;
};

BedrockClientV2::BedrockClientV2(BedrockClientV2Options options) {
  // The region becomes a host name and a signing scope: nothing else may
  // pass ("evil.com#", "us-east-1/../x").
  if (!is_valid_region(options.aws_region)) {
    throw vexl_core::ValueError(fmt::format(
        "Invalid AWS region '{}'. Use a region name such as 'us-east-1' and retry.", options.aws_region));
  }
  // The default endpoint is built from the region. A given endpoint_url is used as it is, apart
  // from trailing slashes.
  std::string endpoint = options.endpoint_url.empty()
                             ? fmt::format("https://bedrock-runtime.{}.amazonaws.com", options.aws_region)
                             : options.endpoint_url;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  auto url = vexl_http::parse_url(endpoint);
  // Paths such as /model/.../invoke are appended to this URL, and a query part would sit before
  // them.
  if (url.target.find('?') != std::string::npos) {
    throw vexl_http::InvalidURL("The Bedrock endpoint URL must not hold a query");
  }
  SigV4Credentials credentials{.access_key_id = std::move(options.aws_access_key),
                               .secret_access_key = std::move(options.aws_secret_key)};
  // Signs for the "bedrock" service in this region, with the given clock passed to the signer.
  auto signer = sigv4_signer(std::move(credentials), options.aws_region, "bedrock", std::move(options.clock));
  state_ = std::make_unique<State>(State{
      .region = std::move(options.aws_region),
      .endpoint = std::move(endpoint),
      .client = vexl_http::ServiceClient({.url = std::move(url),
                                          .auth = std::move(signer),
                                          .timeout = options.timeout,
                                          .ca_pem = std::move(options.ca_pem),
                                          .headers = {{"Content-Type", "application/json"},
                                                      {"Accept", "application/json"}},
                                          .expected_status = 200,
                                          .translate_error = to_bedrock_error,
                                          .retry = std::move(options.retry),
                                          .connect_to = std::move(options.connect_to)}),
  });
}

// These are defined here, where State is complete, because destroying or move-assigning the
// unique_ptr needs its full type.
BedrockClientV2::~BedrockClientV2() = default;
BedrockClientV2::BedrockClientV2(BedrockClientV2&&) noexcept = default;
BedrockClientV2& BedrockClientV2::operator=(BedrockClientV2&&) noexcept = default;

// state_ is null after a move, so these accessors need an object that has not been moved from.
const std::string& BedrockClientV2::endpoint_url() const noexcept { return state_->endpoint; }
const std::string& BedrockClientV2::region() const noexcept { return state_->region; }

vexl_core::awaitable<RerankReply> BedrockClientV2::rerank(std::string query, std::vector<std::string> documents,
                                                          std::string model) {
  // The model id is URI-encoded before it goes into the path.
  std::string path = "/model/" + uri_encode(model, false) + "/invoke";
  nlohmann::ordered_json body = {{"query", std::move(query)}, {"documents", std::move(documents)}, {"api_version", 2}};
  auto reply = co_await state_->client.call_json("POST", path, std::move(body));
  // A reply that is not an object, or has no `results` array, fails with ClientPayloadError naming
  // the full URL.
  if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array()) {
    throw vexl_http::ClientPayloadError(fmt::format("The reply from '{}' holds no 'results' list",
                                                    vexl_http::join_path(state_->endpoint, path)));
  }
  // The results are passed through unparsed. id is set only when the reply carries a string id.
  RerankReply out{.id = std::nullopt, .results = std::move(reply["results"])};
  if (reply.contains("id") && reply["id"].is_string()) out.id = reply["id"].get<std::string>();
  co_return out;
}

}  // namespace vexl_bedrock
