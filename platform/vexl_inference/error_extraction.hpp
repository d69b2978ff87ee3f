#pragma once
// Turning a failed call to a model provider's HTTP service into a typed
// provider error (exceptions.hpp).
//
// `JinaExtractionStrategy::parse(error, class_name)` reads the HTTP status
// of the failure, picks the provider error class that `status_code_mapping`
// gives for it (`default_error_factory()` for a status it does not list or an
// error without a status) and returns what `_build_error` builds: the error,
// not raised. Subclasses change how the error is built by overriding
// `_build_error`.

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

struct StatusErrorFactory {
  int status;
  ErrorFactory error_factory;
};

class JinaExtractionStrategy {
 public:
  static constexpr std::array<StatusErrorFactory, 12> status_code_mapping{{
      {400, ErrorFactory::of<ProviderInvalidArgsError>()},
      {413, ErrorFactory::of<ProviderInvalidArgsError>()},
      {422, ErrorFactory::of<ProviderInvalidArgsError>()},
      {401, ErrorFactory::of<ProviderAuthError>()},
      {403, ErrorFactory::of<ProviderAuthError>()},
      {404, ErrorFactory::of<ModelNotFoundError>()},
      {429, ErrorFactory::of<ProviderRateLimitError>()},
      {500, ErrorFactory::of<ProviderInternalError>()},
      {502, ErrorFactory::of<ProviderInternalError>()},
      {504, ErrorFactory::of<ProviderInternalError>()},
      {503, ErrorFactory::of<ProviderOverloadedError>()},
      {529, ErrorFactory::of<ProviderOverloadedError>()},
  }};

  JinaExtractionStrategy() = default;
  virtual ~JinaExtractionStrategy() = default;

  // The class for a status the mapping does not list.
  virtual ErrorFactory default_error_factory() const noexcept { return ErrorFactory::of<InvokerRuntimeError>(); }

  // The provider error for `error`, built for `class_name`.
  std::exception_ptr parse(const std::exception_ptr& error, std::string_view class_name) const;

  // The status of a `vexl_http::ClientResponseError`; none for anything else.
  virtual std::optional<int> _extract_status_code(const std::exception_ptr& error) const;

  // Builds the chosen class from what `parse` extracted ("provider" and
  // "status_code" in `debug_info`), with `error` as the cause.
  virtual std::exception_ptr _build_error(ErrorFactory error_factory, const std::exception_ptr& error,
                                          const std::string& class_name,
                                          const nlohmann::ordered_json& debug_info) const;

 protected:
  JinaExtractionStrategy(const JinaExtractionStrategy&) = default;
  JinaExtractionStrategy& operator=(const JinaExtractionStrategy&) = default;
};

}  // namespace vexl_inference
