/*
 * Implements ServiceClient. call_json joins the path to the base URL, serialises the body once,
 * and runs attempt either directly or under vexl_core::retry. Each attempt checks that the session
 * generation it started with is still current, sends the request with the configured headers and
 * auth, and turns an unaccepted status into the response's error with the collected secrets
 * masked. Every failure, serialisation included, passes through translated. session() replaces a
 * closed session and bumps generation_, which is how calls in flight learn that close() ended
 * them.
 */
#include "vexl_http/service_client.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "vexl_core/exceptions.hpp"
#include "vexl_http/errors.hpp"

namespace vexl_http {

namespace {

using vexl_core::awaitable;

ClientSessionOptions session_options(const ServiceConfig& config) {
  return {.timeout = {.total = config.timeout}, .ca_pem = config.ca_pem, .connect_to = config.connect_to};
}

std::string join(const Url& base, std::string_view path) {
  Url joined = base;
  // join_path adds the call path to the base path while the base query stays on the Url. For
  // example, "/v1?version=2" plus "/rerank" yields "/v1/rerank?version=2", as the tests expect.
  joined.target = join_path(base.target, path);
  // Keeps the target in origin form even when the joined path comes out without a leading slash.
  if (!joined.target.starts_with('/')) joined.target.insert(0, "/");
  return joined.text();
}

// Compares header names case-insensitively, byte by byte. The casts to unsigned char keep bytes
// above 127 out of tolower's undefined range.
bool names(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// Collects every text to mask: the configured secrets, the raw password or token, and the full
// Authorization value built from them.
std::vector<Secret> secrets_of(const ServiceConfig& config) {
  std::vector<Secret> secrets = config.secrets;
  if (const auto* basic = std::get_if<BasicAuth>(&config.auth)) {
    secrets.push_back(basic->password);
  } else if (const auto* bearer = std::get_if<BearerAuth>(&config.auth)) {
    secrets.push_back(bearer->token);
  }
  // Added only when the auth yields a header value.
  if (auto value = authorization_value(config.auth)) secrets.push_back(*value);
  // Empty entries, such as an empty Basic password, are dropped.
  std::erase_if(secrets, [](const Secret& secret) { return secret.empty(); });
  return secrets;
}

}  // namespace

ServiceClient::ServiceClient(ServiceConfig config)
    : config_(std::move(config)), secrets_(secrets_of(config_)), session_(session_options(config_)) {}

ClientSession& ServiceClient::session() {
  // A closed session is never reopened; calls after `close` get a new one.
  if (session_.closed()) {
    // The session is replaced and generation_ bumped together, so attempts started on the old
    // session fail their generation check.
    session_ = ClientSession(session_options(config_));
    ++generation_;
  }
  return session_;
}

// Only closes the session; generation_ changes only when session() next opens a fresh one.
awaitable<void> ServiceClient::close() { co_await session_.close(); }

awaitable<nlohmann::ordered_json> ServiceClient::call_json(std::string method, std::string path,
                                                            nlohmann::ordered_json body) {
  const std::string url = join(config_.url, path);
  std::string text;
  // A null body leaves text empty, so nothing is sent and attempt adds no Content-Type.
  if (!body.is_null()) {
    try {
      text = body.dump();
    } catch (const nlohmann::json::type_error&) {
      // Nothing was sent; the caller's family of errors still applies.
      std::rethrow_exception(translated(std::make_exception_ptr(
          InvalidBody("The JSON body holds text that is not valid UTF-8"))));
    }
  }
  // Opened here, for the caller; never by a later attempt after `close`.
  session();
  // Captured after session(), so a call made after close counts against the new session.
  const std::size_t generation = generation_;
  if (!config_.retry) co_return co_await attempt(method, url, text, generation);
  // The lambda holds references to this coroutine frame's locals, which live until the awaited
  // retry finishes.
  auto once = [this, &method, &url, &text, generation] { return attempt(method, url, text, generation); };
  vexl_core::RetryConfig retry = *config_.retry;
  // Added to a copy of the policy, so even a policy that retries everything never retries a call
  // that close ended.
  retry.non_retryable_exceptions.push_back(vexl_core::match<SessionClosedError>());
  co_return co_await vexl_core::retry(once, retry);
}

awaitable<nlohmann::ordered_json> ServiceClient::attempt(const std::string& method, const std::string& url,
                                                         const std::string& body, std::size_t generation) {
  std::exception_ptr error;
  try {
    // Checked at the start of every attempt, so a retry that was waiting when close() ran fails
    // here instead of using a reopened session.
    if (generation != generation_ || session_.closed()) throw SessionClosedError("The client was closed");
    RequestOptions options{.headers = config_.headers, .auth = config_.auth};
    // Content-Type is added only for a non-empty body whose configured headers do not already name
    // one, in any letter case.
    if (!body.empty() && !names(options.headers, "Content-Type")) {
      options.headers.emplace_back("Content-Type", "application/json");
    }
    auto response = co_await session_.request(method, url, body, options);
    const int status = response.status();
    // With expected_status set to 200, a 201 fails; without it, any status from 200 to 299
    // succeeds.
    if (config_.expected_status ? status != *config_.expected_status : status < 200 || status >= 300) {
      throw response.error(secrets_);
    }
    co_return response.json();
  } catch (...) {
    // Transport, status and parse failures all leave the try here, so each is translated exactly
    // once below.
    error = std::current_exception();
  }
  std::rethrow_exception(translated(std::move(error)));
}

std::exception_ptr ServiceClient::translated(std::exception_ptr error) const {
  // Cancellation and SessionClosedError pass unchanged so the retry loop and callers still
  // recognise them. A translator that returns null leaves the original error.
  if (config_.translate_error && !vexl_core::is_cancellation(error) &&
      !vexl_core::match<SessionClosedError>()(error)) {
    if (auto mapped = config_.translate_error(error)) return mapped;
  }
  return error;
}

}  // namespace vexl_http
