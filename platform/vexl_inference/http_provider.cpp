/*
 * Holds the helpers shared by invokers that call remote model services. They resolve an address
 * from an option or an environment variable and turn it into an endpoint URL. They also translate
 * HTTP client failures into provider errors and give the default retry policy. The translator
 * rethrows the captured exception and picks an error type and message by its class. For refused
 * statuses it consults the status mapping first and falls back by status range. `read_vectors` and
 * `throw_output_error` check the reply vectors and report a reply of the wrong shape.
 */
#include "vexl_inference/http_provider.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "vexl_core/environment.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_inference/error_extraction.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {
namespace {

std::optional<ErrorFactory> mapped_factory(int status) {
  // The scan is linear, and the first entry with an equal status wins.
  for (const auto& entry : JinaExtractionStrategy::status_code_mapping) {
    if (entry.status == status) return entry.error_factory;
  }
  return std::nullopt;
}

std::string remedy(int status) {
  // Only the sentence of advice depends on the status. Statuses not listed here, such as 400 or a
  // 3xx, get the generic advice.
  if (status == 401 || status == 403) return "Check the API key and its rights, then retry.";
  if (status == 404) return "Check the address and the model name, then retry.";
  if (status == 429 || status >= 500) return "Wait a moment and retry.";
  return "Check the request and its settings, then retry.";
}

// Long enough for any service's sentence, short enough for a log line.
constexpr std::size_t max_shown_service_message = 300;

std::string refusal_message(const ProviderCallSite& site, int status, const std::string& said,
                            std::optional<std::chrono::duration<double>> retry_after) {
  // A wait past the retry cap ends the call: the caller must know how long.
  const std::string wait =
      retry_after ? fmt::format(" The service asked to wait {:.0f} s before retrying.", std::ceil(retry_after->count()))
                  : std::string();
  // An empty service message drops the quoted part, so the message never shows an empty pair of
  // quotes.
  if (said.empty()) {
    return fmt::format("The {} service at {} refused the request with HTTP status {}.{} {}", site.provider,
                       site.address, status, wait, remedy(status));
  }
  // The client masked the reply's secrets before this cut.
  return fmt::format("The {} service at {} refused the request with HTTP status {}: \"{}\"{} {}", site.provider,
                     site.address, status, vexl_http::excerpt(said, max_shown_service_message), wait,
                     remedy(status));
}

}  // namespace

Address address_setting(std::string given, const char* option, const char* variable) {
  // A non-empty option wins even when the variable is set, and `setting` names whichever source
  // was used.
  if (!given.empty()) return {.value = std::move(given), .setting = option};
  return {.value = vexl_core::setting_or_env({}, variable), .setting = variable};
}

vexl_http::Url endpoint_url(const Address& address, std::string_view path) {
  try {
    // Only `InvalidURL` is caught here; it is rethrown as `InvokerValueError` with the original
    // kept as its cause through `current_exception`.
    return vexl_http::parse_url(vexl_http::join_path(address.value, path));
  } catch (const vexl_http::InvalidURL&) {
    throw InvokerValueError(fmt::format("The service address in {}, '{}', is not a valid http or https URL. Fix {} "
                                        "and retry.",
                                        address.setting, vexl_http::shown_url(address.value), address.setting),
                            std::current_exception());
  }
}

vexl_core::ErrorTranslator provider_error_translator(ProviderCallSite site) {
  return [site = std::move(site)](std::exception_ptr error) -> std::exception_ptr {
    auto build = [&](ErrorFactory factory, std::string message, nlohmann::ordered_json debug, std::exception_ptr cause) {
      // These writes overwrite any "provider" or "url" key already in the debug object.
      debug["provider"] = site.provider;
      debug["url"] = site.address;
      return factory(InvokerErrorArgs{.message = std::move(message),
                                      .class_name = site.class_name,
                                      .debug_info = std::move(debug),
                                      .error = std::move(cause)});
    };
    // The client masked every text of these errors; they are kept whole as
    // the cause.
    try {
      // Rethrowing is the only way to inspect the type behind an `exception_ptr`. The first
      // matching handler wins, so a narrower type must stay above any base it derives from.
      std::rethrow_exception(error);
    } catch (const vexl_http::ContentTypeError& e) {
      return build(ErrorFactory::of<ProviderOutputError>(),
                   fmt::format("The {} service at {} replied with a body that is not JSON. Check the address, then retry.",
                               site.provider, site.address),
                   {{"status_code", e.status()}}, error);
    } catch (const vexl_http::ClientResponseError& e) {
      const int status = e.status();
      nlohmann::ordered_json debug = {{"status_code", status}};
      // The wait is stored in seconds, as a double.
      if (auto wait = e.retry_after()) debug["retry_after"] = wait->count();
      // The fallback applies only when the mapping lacks the status. For example, an unlisted 418
      // becomes `ProviderInvalidArgsError`, while an unlisted 502, or a 302, becomes
      // `InvokerRuntimeError`.
      auto factory = mapped_factory(status).value_or(status >= 400 && status < 500
                                                         ? ErrorFactory::of<ProviderInvalidArgsError>()
                                                         : ErrorFactory::of<InvokerRuntimeError>());
      return build(factory, refusal_message(site, status, e.service_message(), e.retry_after()), std::move(debug),
                   error);
    } catch (const vexl_http::JSONDecodeError&) {
      return build(ErrorFactory::of<ProviderOutputError>(),
                   fmt::format("The {} service at {} replied with JSON that does not parse. Check the service, then retry.",
                               site.provider, site.address),
                   {}, error);
    } catch (const vexl_http::TimeoutError&) {
      return build(ErrorFactory::of<ProviderTimeoutError>(),
                   fmt::format("The {} service at {} did not answer in time. Raise the timeout or retry later.",
                               site.provider, site.address),
                   {}, error);
    } catch (const vexl_http::NameResolutionError&) {
      return build(ErrorFactory::of<ProviderConnectionError>(),
                   fmt::format("The host name of the {} service at {} does not resolve. Check the address, then "
                               "retry.",
                               site.provider, site.address),
                   {}, error);
    } catch (const vexl_http::ConnectionRefusedError&) {
      return build(ErrorFactory::of<ProviderConnectionError>(),
                   fmt::format("The {} service at {} refused the connection: nothing listens at that address and "
                               "port. Check that the service runs and the port is right, then retry.",
                               site.provider, site.address),
                   {}, error);
    } catch (const vexl_http::ClientConnectionError&) {
      return build(ErrorFactory::of<ProviderConnectionError>(),
                   fmt::format("The connection to the {} service at {} failed. Check that it runs and is reachable, "
                               "then retry.",
                               site.provider, site.address),
                   {}, error);
    } catch (const vexl_http::ClientPayloadError&) {
      return build(ErrorFactory::of<ProviderConnectionError>(),
                   fmt::format("The reply of the {} service at {} was cut short or too large. Retry later.", site.provider,
                               site.address),
                   {}, error);
    } catch (const vexl_http::InvalidBody&) {
      // This message leaves out the address, unlike the others, and the error type is
      // `InvokerValueError`, not a provider error.
      return build(ErrorFactory::of<InvokerValueError>(),
                   fmt::format("The request to the {} service holds text that is not valid UTF-8, so it was not "
                               "sent. Pass UTF-8 text and retry.",
                               site.provider),
                   {}, error);
    } catch (...) {
    }
    // Exceptions of any other type return the original pointer, so the caller sees them unchanged.
    return error;
  };
}

vexl_core::RetryConfig provider_retry_config() {
  // Only the four matched types are retried. Any other error, a timeout included, ends the call at
  // once.
  return {.max_retries = 3,
          .base_delay = std::chrono::seconds(1),
          .max_delay = std::chrono::seconds(30),
          .jitter = true,
          .retry_on_exceptions = {vexl_core::match<ProviderRateLimitError>(),
                                  vexl_core::match<ProviderOverloadedError>(),
                                  vexl_core::match<ProviderInternalError>(),
                                  vexl_core::match<ProviderConnectionError>()},
          .non_retryable_exceptions = {},
          .error_translators = {},
          .use_retry_after = true};
}

void read_vectors(const ProviderCallSite& site, const std::vector<const nlohmann::ordered_json*>& vectors,
                  std::optional<std::size_t> dimensions, std::vector<Vector>& out) {
  // When no length is given, the vectors from earlier batches fix it, so every batch of one call
  // must match the first.
  if (!dimensions && !out.empty()) dimensions = out.front().size();
  for (const auto* vector : vectors) {
    // An empty list is refused as well, so a vector can never have length 0.
    if (!vector->is_array() || vector->empty()) throw_output_error(site, "An embedding of the reply is not a list of numbers.");
    if (dimensions && vector->size() != *dimensions) {
      throw_output_error(site, fmt::format("The embeddings of the reply differ in length ({} and {}).",
                                           *dimensions, vector->size()));
    }
    // After the first vector the length is fixed. With no length given and `out` empty, lengths 3
    // then 4 throw "(3 and 4)".
    dimensions = vector->size();
    Vector values;
    values.reserve(vector->size());
    for (const auto& value : *vector) {
      // Finiteness is tested on the double before the narrowing to float.
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        throw_output_error(site, "An embedding of the reply holds a value that is not a finite number.");
      }
      values.push_back(value.get<float>());
    }
    // A throw on a later vector leaves the earlier vectors of this batch already appended to
    // `out`.
    out.push_back(std::move(values));
  }
}

void throw_output_error(const ProviderCallSite& site, std::string what) {
  // The debug info carries only the provider, not the address or any status.
  throw ProviderOutputError(InvokerErrorArgs{
      .message = std::move(what), .class_name = site.class_name, .debug_info = {{"provider", site.provider}}});
}

}  // namespace vexl_inference
