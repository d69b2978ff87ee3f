#pragma once
// Translating failed Jina API calls into provider errors of the inference
// layer. For backward compatibility each translated error is also a
// `JinaServerError` (a 5xx status) or a `JinaClientError` (any other status):
// it is a `JinaCompatError<Provider, Legacy>`, caught as either base, as
// `JinaAPIError`, as `vexl_inference::BaseInvokerError` and as
// `vexl_core::RuntimeError`.
//
// `JinaErrorTranslator` is the retry policy's translator: a
// `vexl_http::ClientResponseError` with a status other than 200 becomes the
// combined error; anything else (a 200 reply that failed to decode, a
// transport error, a timeout, the reranker's own errors) passes unchanged.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "vexl_inference/error_extraction.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_retrieval/reranker/_legacy_jina_errors.hpp"

namespace vexl_retrieval::reranker {

namespace detail {
// "Jina" followed by the provider error class's name, fixed at compile time.
template <class Provider>
struct JinaName {
  static constexpr std::string_view prefix = "Jina";
  static constexpr auto storage = [] {
    std::array<char, prefix.size() + Provider::name.size()> out{};
    std::size_t i = 0;
    for (char c : prefix) out[i++] = c;
    for (char c : Provider::name) out[i++] = c;
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};
}  // namespace detail

// One class per (provider error, deprecated class) pair; it adds nothing but
// the type relation. The server and client variants of one provider error
// are two classes that bear the same name.
template <class Provider, class Legacy>
class JinaCompatError final : public Provider, public Legacy {
 public:
  static constexpr std::string_view name = detail::JinaName<Provider>::value;

  explicit JinaCompatError(const vexl_inference::InvokerErrorArgs& args)
      : vexl_core::Error(vexl_inference::BaseInvokerError::message_or(args.message, Provider::default_message),
                         args.error),
        vexl_inference::BaseInvokerError(args),
        Provider(args) {}
};

// The combined class of `Legacy` and the provider error class `error_factory`
// names (one of `vexl_inference::ProviderErrorTypes`). Raises
// `vexl_inference::InvokerValueError` for any other class.
template <class Legacy>
vexl_inference::ErrorFactory _get_compat_error(vexl_inference::ErrorFactory error_factory) {
  std::optional<vexl_inference::ErrorFactory> found;
  [&]<class... P>(std::tuple<P...>*) {
    ((error_factory.is<P>() ? (void)found.emplace(vexl_inference::ErrorFactory::of<JinaCompatError<P, Legacy>>())
                            : (void)0),
     ...);
  }(static_cast<vexl_inference::ProviderErrorTypes*>(nullptr));
  if (!found) {
    throw vexl_inference::InvokerValueError(std::string("'") + std::string(error_factory.name()) +
                                            "' is not a provider error class. Use one of the inference layer's "
                                            "provider errors and retry.");
  }
  return *found;
}

class JinaCompatExtractionStrategy : public vexl_inference::JinaExtractionStrategy {
 public:
  vexl_inference::ErrorFactory default_error_factory() const noexcept override {
    return vexl_inference::ErrorFactory::of<vexl_inference::InvokerRuntimeError>();
  }

  // Builds the combined error: message "Jina API returned status [<status>]:
  // <body>", `debug_info` followed by "status_code" and "response_detail"
  // (a key already there keeps its place and takes the new value), the raw
  // error as the cause.
  std::exception_ptr _build_error(vexl_inference::ErrorFactory error_factory, const std::exception_ptr& error,
                                  const std::string& class_name,
                                  const nlohmann::ordered_json& debug_info) const override;
};

class JinaErrorTranslator {
 public:
  explicit JinaErrorTranslator(std::string class_name = "JinaReranker") : _class_name(std::move(class_name)) {}

  // The translated error for a non-200 `ClientResponseError`; `error` itself
  // otherwise. Never raises the error it is given.
  std::exception_ptr operator()(std::exception_ptr error) const;

 private:
  JinaCompatExtractionStrategy _strategy;
  std::string _class_name;
};

}  // namespace vexl_retrieval::reranker
