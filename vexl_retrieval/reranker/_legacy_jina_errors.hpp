#pragma once
// Deprecated Jina reranker error classes, kept for backward compatibility.
//
// Every error raised for a failed Jina API call is a provider error of the
// inference layer (catch `vexl_inference::BaseInvokerError`) and, for code
// written against these classes, also one of them:
// - `JinaServerError`: a 5xx status, retried; catch `ProviderInternalError` or
//   `ProviderOverloadedError` instead.
// - `JinaClientError`: any other status, mainly 4xx, not retried; catch
//   `ProviderInvalidArgsError`, `ProviderAuthError`, `ModelNotFoundError` or
//   `ProviderRateLimitError` instead.
// They behave as plain runtime errors and store no status or reply.

#include <exception>
#include <string>

#include "vexl_core/exceptions.hpp"

namespace vexl_retrieval::reranker {

#define VEXL_LEGACY_JINA_ERROR(Name, Base)                                                         \
  class Name : public Base {                                                                       \
   public:                                                                                         \
    Name() : ::vexl_core::Error(std::string()) {}                                                  \
    explicit Name(std::string message, std::exception_ptr cause = nullptr)                        \
        : ::vexl_core::Error(std::move(message), std::move(cause)) {}                              \
  };

// Base of the Jina API errors.
VEXL_LEGACY_JINA_ERROR(JinaAPIError, virtual vexl_core::RuntimeError)
VEXL_LEGACY_JINA_ERROR(JinaServerError, JinaAPIError)
VEXL_LEGACY_JINA_ERROR(JinaClientError, JinaAPIError)

#undef VEXL_LEGACY_JINA_ERROR

}  // namespace vexl_retrieval::reranker
