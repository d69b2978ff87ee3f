#include "vexl_inference/http_provider.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "vexl_http/errors.hpp"
#include "vexl_inference/error_extraction.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {
namespace {

std::optional<ErrorFactory> mapped_factory(int status) {
  for (const auto& entry : JinaExtractionStrategy::status_code_mapping) {
    if (entry.status == status) return entry.error_factory;
  }
  return std::nullopt;
}

std::string remedy(int status) {
  if (status == 401 || status == 403) return "Check the API key and its rights, then retry.";
  if (status == 404) return "Check the address and the model name, then retry.";
  if (status == 429 || status >= 500) return "Wait a moment and retry.";
  return "Check the request and its settings, then retry.";
}

// Long enough for any service's sentence, short enough for a log line.
constexpr std::size_t max_shown_service_message = 300;

std::string refusal_message(const ProviderCallSite& site, int status, const std::string& said) {
  if (said.empty()) {
    return fmt::format("The {} service at {} refused the request with HTTP status {}. {}", site.provider,
                       site.address, status, remedy(status));
  }
  // Cut only after masking, so no part of a secret is left to show.
  return fmt::format("The {} service at {} refused the request with HTTP status {}: \"{}\" {}", site.provider,
                     site.address, status, vexl_http::excerpt(said, max_shown_service_message), remedy(status));
}

}  // namespace

vexl_http::Url endpoint_url(std::string_view base, std::string_view path) {
  try {
    return vexl_http::parse_url(vexl_http::join_path(base, path));
  } catch (const vexl_http::InvalidURL&) {
    throw InvokerValueError("The service address is not a valid http or https URL. Fix the address and retry.",
                            std::current_exception());
  }
}

vexl_core::ErrorTranslator provider_error_translator(ProviderCallSite site) {
  return [site = std::move(site)](std::exception_ptr error) -> std::exception_ptr {
    auto build = [&](ErrorFactory factory, std::string message, nlohmann::ordered_json debug, std::exception_ptr cause) {
      debug["provider"] = site.provider;
      debug["url"] = site.address;
      return factory(InvokerErrorArgs{.message = std::move(message),
                                      .class_name = site.class_name,
                                      .debug_info = std::move(debug),
                                      .error = std::move(cause)});
    };
    auto mask = [&](std::string text) { return vexl_core::redact(std::move(text), site.secrets); };
    try {
      std::rethrow_exception(error);
    } catch (const vexl_http::ContentTypeError& e) {
      auto cause = std::make_exception_ptr(vexl_http::ContentTypeError(e.status(), mask(e.body_excerpt()), e.url()));
      return build(ErrorFactory::of<ProviderOutputError>(),
                   fmt::format("The {} service at {} replied with a body that is not JSON. Check the address, then retry.",
                               site.provider, site.address),
                   {{"status_code", e.status()}}, cause);
    } catch (const vexl_http::ClientResponseError& e) {
      const int status = e.status();
      auto cause = std::make_exception_ptr(
          vexl_http::ClientResponseError(status, mask(e.body_excerpt()), e.url(), e.retry_after()));
      nlohmann::ordered_json debug = {{"status_code", status}};
      if (auto wait = e.retry_after()) debug["retry_after"] = wait->count();
      auto factory = mapped_factory(status).value_or(status >= 400 && status < 500
                                                         ? ErrorFactory::of<ProviderInvalidArgsError>()
                                                         : ErrorFactory::of<InvokerRuntimeError>());
      return build(factory, refusal_message(site, status, mask(e.service_message())), std::move(debug), cause);
    } catch (const vexl_http::JSONDecodeError& e) {
      auto cause = std::make_exception_ptr(vexl_http::JSONDecodeError(mask(e.message())));
      return build(ErrorFactory::of<ProviderOutputError>(),
                   fmt::format("The {} service at {} replied with JSON that does not parse. Check the service, then retry.",
                               site.provider, site.address),
                   {}, cause);
    } catch (const vexl_http::TimeoutError&) {
      return build(ErrorFactory::of<ProviderTimeoutError>(),
                   fmt::format("The {} service at {} did not answer in time. Raise the timeout or retry later.",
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
      return build(ErrorFactory::of<InvokerValueError>(),
                   fmt::format("The request to the {} service holds text that is not valid UTF-8, so it was not "
                               "sent. Pass UTF-8 text and retry.",
                               site.provider),
                   {}, error);
    } catch (...) {
    }
    return error;
  };
}

vexl_core::RetryConfig provider_retry_config() {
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
  if (!dimensions && !out.empty()) dimensions = out.front().size();
  for (const auto* vector : vectors) {
    if (!vector->is_array() || vector->empty()) throw_output_error(site, "An embedding of the reply is not a list of numbers.");
    if (dimensions && vector->size() != *dimensions) {
      throw_output_error(site, fmt::format("The embeddings of the reply differ in length ({} and {}).",
                                           *dimensions, vector->size()));
    }
    dimensions = vector->size();
    Vector values;
    values.reserve(vector->size());
    for (const auto& value : *vector) {
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        throw_output_error(site, "An embedding of the reply holds a value that is not a finite number.");
      }
      values.push_back(value.get<float>());
    }
    out.push_back(std::move(values));
  }
}

void throw_output_error(const ProviderCallSite& site, std::string what) {
  throw ProviderOutputError(InvokerErrorArgs{
      .message = std::move(what), .class_name = site.class_name, .debug_info = {{"provider", site.provider}}});
}

}  // namespace vexl_inference
