#pragma once
// What the invokers of remote model services share beyond
// `vexl_http::ServiceClient`: the endpoint URL, the translation of HTTP
// failures into provider errors and the default retry policy.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/auth.hpp"
#include "vexl_http/url.hpp"
#include "vexl_inference/em_invoker.hpp"

namespace vexl_inference {

// Who is calling which service. The client masks the credentials in every
// error text, so the errors made here need no secrets of their own.
struct ProviderCallSite {
  std::string provider = {};    // "openai-compatible", "tei"
  std::string class_name = {};  // the invoker's class
  // Where its calls go: scheme, host, port and path; for messages.
  std::string address = {};
};

// A service address and the setting it came from, for messages: the option
// ("base_url") or the environment variable read in its place.
struct Address {
  std::string value;
  std::string setting;
};

// `given` unless empty, else the environment variable `variable` (empty when
// unset).
Address address_setting(std::string given, const char* option, const char* variable);

// The address joined with `path` (`vexl_http::join_path`). Throws
// `InvokerValueError` naming the setting and its value (without credentials
// or query) for a URL that cannot be requested.
vexl_http::Url endpoint_url(const Address& address, std::string_view path);

// Maps a failed HTTP attempt to a provider error, the HTTP error kept as the
// cause: a refused status through the status mapping (a status it does not
// list: `ProviderInvalidArgsError` for 4xx, else `InvokerRuntimeError`), the
// service's own message (cut short) and the wait it asked for in the error's
// message; a 200 reply that is not JSON, or JSON that does not parse,
// `ProviderOutputError`; the time running out `ProviderTimeoutError`; a name
// that does not resolve, a refused, broken or cut-short connection
// `ProviderConnectionError`, each with its own message; a body that is not
// valid UTF-8 (nothing sent) `InvokerValueError`.
// "status_code" and "retry_after" (seconds) land in the debug info. Anything
// else passes unchanged.
vexl_core::ErrorTranslator provider_error_translator(ProviderCallSite site);

// Up to 3 retries of rate limits, overload, internal and connection errors,
// 1 s doubling to 30 s with jitter, or as long as Retry-After asks (a longer
// wait ends the call).
// Never retried: auth, argument, not-found and output errors, and timeouts.
vexl_core::RetryConfig provider_retry_config();

// A reply of the wrong shape: `ProviderOutputError` with `what` (which must
// hold no reply text) as its message.
[[noreturn]] void throw_output_error(const ProviderCallSite& site, std::string what);

// Reads the vectors of one reply batch: each a list of finite numbers, all of
// one length (`dimensions` when given, else that of the vectors already in
// `out`); appends them to `out`. Anything else: `ProviderOutputError`.
void read_vectors(const ProviderCallSite& site, const std::vector<const nlohmann::ordered_json*>& vectors,
                  std::optional<std::size_t> dimensions, std::vector<Vector>& out);

}  // namespace vexl_inference
