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
  joined.target = join_path(base.target, path);
  if (!joined.target.starts_with('/')) joined.target.insert(0, "/");
  return joined.text();
}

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

}  // namespace

ServiceClient::ServiceClient(ServiceConfig config)
    : config_(std::move(config)), session_(session_options(config_)) {}

ClientSession& ServiceClient::session() {
  // A closed session is never reopened; calls after `close` get a new one.
  if (session_.closed()) session_ = ClientSession(session_options(config_));
  return session_;
}

awaitable<void> ServiceClient::close() { co_await session_.close(); }

awaitable<nlohmann::ordered_json> ServiceClient::call_json(std::string method, std::string path,
                                                            nlohmann::ordered_json body) {
  const std::string url = join(config_.url, path);
  std::string text;
  if (!body.is_null()) {
    try {
      text = body.dump();
    } catch (const nlohmann::json::type_error&) {
      // Nothing was sent; the caller's family of errors still applies.
      std::rethrow_exception(translated(std::make_exception_ptr(
          InvalidBody("The JSON body holds text that is not valid UTF-8"))));
    }
  }
  if (!config_.retry) co_return co_await attempt(method, url, text);
  auto once = [this, &method, &url, &text] { return attempt(method, url, text); };
  vexl_core::RetryConfig retry = *config_.retry;
  co_return co_await vexl_core::retry(once, retry);
}

awaitable<nlohmann::ordered_json> ServiceClient::attempt(const std::string& method, const std::string& url,
                                                         const std::string& body) {
  std::exception_ptr error;
  try {
    RequestOptions options{.headers = config_.headers, .auth = config_.auth};
    if (!body.empty() && !names(options.headers, "Content-Type")) {
      options.headers.emplace_back("Content-Type", "application/json");
    }
    ClientSession& current = session();
    auto response = co_await current.request(method, url, body, options);
    const int status = response.status();
    if (config_.expected_status ? status != *config_.expected_status : status < 200 || status >= 300) {
      throw response.error();
    }
    co_return response.json();
  } catch (...) {
    error = std::current_exception();
  }
  std::rethrow_exception(translated(std::move(error)));
}

std::exception_ptr ServiceClient::translated(std::exception_ptr error) const {
  if (config_.translate_error && !vexl_core::is_cancellation(error)) {
    if (auto mapped = config_.translate_error(error)) return mapped;
  }
  return error;
}

}  // namespace vexl_http
