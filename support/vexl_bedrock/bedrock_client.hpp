#pragma once
// Cohere rerank models on Amazon Bedrock: the Bedrock Runtime InvokeModel
// call, signed with AWS Signature V4, over one vexl_http service client.
//
//   vexl_bedrock::BedrockClientV2 client({.aws_region = "eu-west-1",
//                                         .aws_access_key = Secret(id), .aws_secret_key = Secret(key)});
//   auto reply = co_await client.rerank(query, documents, "cohere.rerank-v3-5:0");
//   for (const auto& result : reply.results) ... result["index"], result["relevance_score"]
//
// POST <endpoint>/model/<model id, percent-encoded>/invoke with
// {"query", "documents", "api_version": 2}. Throttling (429 or
// "ThrottlingException") and 5xx replies are retried as AWS's own clients
// do: up to twice, after about 1 s and then 2 s, or as long as Retry-After
// asks (at most 20 s); other refusals and transport failures are raised at
// once. Each attempt is signed anew and bounded by `timeout`.
// Only static keys are taken: no session token, no AWS credential chain
// (profiles, instance roles). The keys reach only the signature; no error or
// log line holds them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/client_session.hpp"
#include "vexl_http/errors.hpp"

namespace vexl_bedrock {

// A reply with another status than 200: "Bedrock at <URL> returned <status>
// <type>: <message>". `error_type()` is the "x-amzn-ErrorType" header without its
// ":<link>" suffix ("ValidationException", "ThrottlingException", ...),
// `service_message()` the reply's "message"; either may be empty.
class BedrockError : public vexl_http::ClientResponseError {
 public:
  // `cause`: the HTTP error it was made from.
  explicit BedrockError(const vexl_http::ClientResponseError& reply, std::exception_ptr cause = nullptr);
};

// Retries throttling and 5xx replies (see the top of this header).
vexl_core::RetryConfig bedrock_retry_config();

struct BedrockClientV2Options {
  // Lower-case letters and digits in parts joined by "-", like "us-east-1".
  std::string aws_region = "us-east-1";
  vexl_core::Secret aws_access_key = {};
  vexl_core::Secret aws_secret_key = {};
  // Default: https://bedrock-runtime.<region>.amazonaws.com. Its host is the
  // one signed.
  std::string endpoint_url = {};
  // PEM certificates to trust instead of the system store.
  std::optional<std::string> ca_pem = std::nullopt;
  // Bound of each attempt, from its start to the last byte of the reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  vexl_core::RetryConfig retry = bedrock_retry_config();
  // The signing time; default: the system clock. Tests freeze it.
  std::function<std::chrono::system_clock::time_point()> clock = {};
  // Connect elsewhere while the endpoint's name is kept (tests against
  // loopback servers).
  std::vector<vexl_http::ConnectTo> connect_to = {};
};

struct RerankReply {
  std::optional<std::string> id;
  // As the service sent them: [{"index", "relevance_score"}, ...], best first.
  nlohmann::ordered_json results;
};

class BedrockClientV2 {
 public:
  // Raises `vexl_core::ValueError` for a region that is not of the form
  // above (before any URL is built from it), and `vexl_http::InvalidURL`
  // for a bad endpoint.
  explicit BedrockClientV2(BedrockClientV2Options options);
  ~BedrockClientV2();
  BedrockClientV2(BedrockClientV2&&) noexcept;
  BedrockClientV2& operator=(BedrockClientV2&&) noexcept;

  // Raises `BedrockError` for a status other than 200 (once the retries are
  // spent), `vexl_http::ClientPayloadError` for a 200 reply without a
  // "results" list, and the client's errors (`TimeoutError`,
  // `ClientConnectionError`, `ContentTypeError`, `JSONDecodeError`, ...) as
  // they come.
  vexl_core::awaitable<RerankReply> rerank(std::string query, std::vector<std::string> documents,
                                           std::string model);

  // "https://bedrock-runtime.us-east-1.amazonaws.com" or the given endpoint.
  const std::string& endpoint_url() const noexcept;
  const std::string& region() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True for a region like "us-east-1": lower-case letters and digits in
// parts joined by single hyphens.
bool is_valid_region(std::string_view region) noexcept;

}  // namespace vexl_bedrock
