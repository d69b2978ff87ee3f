#pragma once
// Errors of the inference layer: bad input to an invoker, a failing model,
// and the typed errors of a model provider's service.
//
// Every invoker error carries, besides its message and cause, the name of the
// class on whose behalf it was raised and an ordered JSON object of debug
// details. They are built from `InvokerErrorArgs`:
//
//   ProviderAuthError({.message = "...", .class_name = "JinaReranker",
//                      .debug_info = {{"status_code", 401}}, .error = cause})
//
// An empty message gives the class's default message. No error built here
// ever holds a request header or a credential.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_inference {

// HTTP statuses s with MIN <= s < MAX are server errors (the 5xx statuses).
inline constexpr int HTTP_SERVER_ERROR_MIN = 500;
inline constexpr int HTTP_SERVER_ERROR_MAX = 600;

struct InvokerErrorArgs {
  std::string message = {};
  std::string class_name = {};
  nlohmann::ordered_json debug_info = nlohmann::ordered_json::object();
  // The underlying failure, kept as the cause.
  std::exception_ptr error = {};
};

// Base of every inference error; never raised itself.
class BaseInvokerError : public virtual vexl_core::BaseError {
 public:
  ~BaseInvokerError() override = 0;

  // The class on whose behalf the error was raised ("" when not given).
  const std::string& class_name() const noexcept { return class_name_; }
  // The debug details, an ordered JSON object. (Hides the core's structured
  // `vexl_core::Error::debug_info`, which invoker errors do not fill.)
  const nlohmann::ordered_json& debug_info() const noexcept { return debug_info_; }
  // The underlying failure; the same as `cause()`.
  const std::exception_ptr& error() const noexcept { return cause(); }

 protected:
  BaseInvokerError() = default;
  explicit BaseInvokerError(const InvokerErrorArgs& args)
      : class_name_(args.class_name), debug_info_(as_object(args.debug_info)) {}

  static std::string message_or(const std::string& message, std::string_view default_message) {
    return message.empty() ? std::string(default_message) : message;
  }

 private:
  static nlohmann::ordered_json as_object(const nlohmann::ordered_json& details) {
    if (details.is_object()) return details;
    if (details.is_null()) return nlohmann::ordered_json::object();
    return {{"detail", details}};
  }

  std::string class_name_;
  nlohmann::ordered_json debug_info_ = nlohmann::ordered_json::object();
};
inline BaseInvokerError::~BaseInvokerError() = default;

// A concrete invoker error that is also the built-in kind `Kind`. `name` is
// the class's own name, as reported by `ErrorFactory::name`.
#define VEXL_INVOKER_ERROR(Name, Kind, Code, DefaultMessage)                                        \
  class Name : public virtual BaseInvokerError, public virtual Kind {                                \
   public:                                                                                          \
    static constexpr std::string_view name = #Name;                                                 \
    static constexpr std::string_view code = Code;                                                  \
    static constexpr std::string_view default_message = DefaultMessage;                             \
    Name() : Name(InvokerErrorArgs{}) {}                                                            \
    explicit Name(std::string message, std::exception_ptr cause = nullptr)                          \
        : Name(InvokerErrorArgs{.message = std::move(message), .error = std::move(cause)}) {}       \
    explicit Name(const InvokerErrorArgs& args)                                                     \
        : ::vexl_core::Error(message_or(args.message, default_message), args.error),                \
          BaseInvokerError(args) {}                                                                 \
  };

VEXL_INVOKER_ERROR(InvokerValueError, vexl_core::ValueError, "VEXL-INF-VALIDATION",
                   "The input of the invoker is invalid. Check the content and retry.")
VEXL_INVOKER_ERROR(InvokerRuntimeError, vexl_core::RuntimeError, "VEXL-INF-RUNTIME",
                   "The invoker failed to run. Check the model configuration or try again.")

// The provider's service refused or failed a request.
VEXL_INVOKER_ERROR(ProviderInvalidArgsError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-INVALID-ARGS",
                   "The model provider rejected the request arguments. Check the request and retry.")
VEXL_INVOKER_ERROR(ProviderAuthError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-AUTH",
                   "The model provider refused the credentials. Check the API key and its rights, then retry.")
VEXL_INVOKER_ERROR(ModelNotFoundError, vexl_core::RuntimeError, "VEXL-INF-MODEL-NOT-FOUND",
                   "The model provider does not know the model or endpoint. Check the model name and address, "
                   "then retry.")
VEXL_INVOKER_ERROR(ProviderRateLimitError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-RATE-LIMIT",
                   "The model provider's rate limit was reached. Wait a moment and retry.")
VEXL_INVOKER_ERROR(ProviderInternalError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-INTERNAL",
                   "The model provider failed with an internal error. Try again later.")
VEXL_INVOKER_ERROR(ProviderOverloadedError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-OVERLOADED",
                   "The model provider is overloaded. Wait a moment and retry.")

// The provider did not answer within the time limit.
VEXL_INVOKER_ERROR(ProviderTimeoutError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-TIMEOUT",
                   "The model provider did not answer in time. Raise the timeout or retry later.")
// The provider could not be reached, or the connection broke.
VEXL_INVOKER_ERROR(ProviderConnectionError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-CONNECTION",
                   "The connection to the model provider failed. Check that it is reachable and retry.")
// A successful reply of the wrong shape, or structured output that does not
// parse or does not fit the response schema.
VEXL_INVOKER_ERROR(ProviderOutputError, vexl_core::RuntimeError, "VEXL-INF-PROVIDER-OUTPUT",
                   "The model provider's reply does not have the expected shape. Check the model and the schema, "
                   "then retry.")

#undef VEXL_INVOKER_ERROR

// The closed set of error classes an `ErrorFactory` may name; code that
// combines a provider error with a class of its own instantiates one class
// per member.
using ProviderErrorTypes =
    std::tuple<InvokerRuntimeError, ProviderInvalidArgsError, ProviderAuthError, ModelNotFoundError,
               ProviderRateLimitError, ProviderInternalError, ProviderOverloadedError>;

// A provider error class as a value: its name, and a way to build an
// instance from `InvokerErrorArgs`. Two factories are equal when they build
// the same class.
class ErrorFactory {
 public:
  template <class E>
  static constexpr ErrorFactory of() noexcept {
    return ErrorFactory(E::name, &build<E>);
  }

  constexpr std::string_view name() const noexcept { return name_; }
  // Builds the error; it does not raise it.
  std::exception_ptr operator()(const InvokerErrorArgs& args) const { return build_(args); }
  template <class E>
  bool is() const noexcept {
    return build_ == &build<E>;
  }

  friend bool operator==(const ErrorFactory& a, const ErrorFactory& b) noexcept { return a.build_ == b.build_; }

 private:
  using Build = std::exception_ptr (*)(const InvokerErrorArgs&);

  constexpr ErrorFactory(std::string_view name, Build build) noexcept : name_(name), build_(build) {}

  template <class E>
  static std::exception_ptr build(const InvokerErrorArgs& args) {
    return std::make_exception_ptr(E(args));
  }

  std::string_view name_;
  Build build_;
};

}  // namespace vexl_inference
