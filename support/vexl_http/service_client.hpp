#pragma once
// The one road of every remote call: one base URL, one way to authenticate
// (a signer included), one time limit per attempt, one retry policy and one
// hook that gives failures the caller's own shape.
//
//   vexl_http::ServiceClient client({
//       .url = vexl_http::parse_url("https://api.example.com/v1"),
//       .auth = vexl_http::BearerAuth{vexl_http::key_or_env(api_key, "EXAMPLE_API_KEY")},
//       .timeout = std::chrono::seconds(10),
//       .translate_error = to_example_error,
//       .retry = example_retry_config});
//   nlohmann::ordered_json body = {{"query", query}};
//   auto reply = co_await client.call_json("POST", "/rerank", body);
//
// A call is one or more attempts (with `retry`, as `vexl_core::retry` runs
// them). An attempt succeeds with a 2xx reply (or exactly
// `expected_status`) declared as JSON; any other status raises
// `ClientResponseError` (status, body excerpt, Retry-After, the service's
// own message and the URL without its query). The credentials of `auth` and
// `secrets` are masked in the whole reply before any of it is cut or kept,
// so no error, cause or log line built from it shows them. Every failure of
// an attempt, transport errors included, goes through `translate_error`
// before the retry decision, so a translator can turn a status into the
// caller's error family with the HTTP error as its cause; so does
// `InvalidBody`, raised before anything is sent for a body holding text that
// is not valid UTF-8. Cancellation, and `SessionClosedError` for a call that
// `close()` ended, are never translated or retried.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/environment.hpp"
#include "vexl_core/retry.hpp"
#include "vexl_http/auth.hpp"
#include "vexl_http/client_session.hpp"
#include "vexl_http/url.hpp"

namespace vexl_http {

struct ServiceConfig {
  // Call paths are appended to its path.
  Url url = {};
  Auth auth = NoAuth{};
  // Bound of each attempt, from its start to the last byte of the reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // PEM certificates to trust instead of the system store.
  std::optional<std::string> ca_pem = std::nullopt;
  // Sent with every call.
  Headers headers = {};
  // The one status that succeeds; none: any 2xx.
  std::optional<int> expected_status = std::nullopt;
  // Maps the error of a failed attempt to the one the caller sees (or
  // returns it unchanged); empty: errors pass as they are.
  vexl_core::ErrorTranslator translate_error = {};
  // Retries failed attempts; none: one attempt per call.
  std::optional<vexl_core::RetryConfig> retry = std::nullopt;
  // Other addresses for some hosts (tests against loopback servers).
  std::vector<ConnectTo> connect_to = {};
  // Masked in every error text, beside the credentials of `auth` (keys sent
  // in `headers`, say).
  std::vector<Secret> secrets = {};
};

using vexl_core::key_or_env;

class ServiceClient {
 public:
  // Throws `vexl_core::ValueError` when `ca_pem` holds no usable certificate.
  explicit ServiceClient(ServiceConfig config);

  // Sends `body` as JSON (nothing when it is null) to the base URL followed
  // by `path`, and returns the parsed reply (null for an empty body).
  vexl_core::awaitable<nlohmann::ordered_json> call_json(std::string method, std::string path,
                                                         nlohmann::ordered_json body);

  // Closes the connections. Calls still running fail once with
  // `SessionClosedError` (one waiting to retry, when it tries again) and
  // reopen nothing; the next call opens a fresh session, so the client stays
  // usable.
  vexl_core::awaitable<void> close();
  bool closed() const noexcept { return session_.closed(); }

  const ServiceConfig& config() const noexcept { return config_; }
  // The session of the calls, for what `call_json` does not cover.
  ClientSession& session();

 private:
  vexl_core::awaitable<nlohmann::ordered_json> attempt(const std::string& method, const std::string& url,
                                                       const std::string& body, std::size_t generation);
  // `error` as `translate_error` maps it.
  std::exception_ptr translated(std::exception_ptr error) const;

  ServiceConfig config_;
  // Those of `config_.auth` and `config_.secrets`.
  std::vector<Secret> secrets_;
  ClientSession session_;
  // Counts the sessions opened; a call only uses the one it started with.
  std::size_t generation_ = 0;
};

}  // namespace vexl_http
