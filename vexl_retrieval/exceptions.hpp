#pragma once
// The error types of the whole library. Each concrete error is also the
// matching built-in kind, so handlers written for that kind keep working.

#include "vexl_core/exceptions.hpp"

namespace vexl_retrieval {

// Base of every retrieval error; never raised itself.
class BaseRetrievalError : public virtual vexl_core::BaseError {
 public:
  ~BaseRetrievalError() override = 0;

 protected:
  BaseRetrievalError() = default;
};
inline BaseRetrievalError::~BaseRetrievalError() = default;

VEXL_DEFINE_ERROR(RetrievalNotImplementedError, BaseRetrievalError, vexl_core::NotImplementedError,
                  "VEXL-RTVL-NOT-IMPLEMENTED",
                  "The requested operation is not supported by this retrieval component. Use a supported "
                  "operation or component.")
VEXL_DEFINE_ERROR(RetrievalRuntimeError, BaseRetrievalError, vexl_core::RuntimeError, "VEXL-RTVL-RUNTIME",
                  "The retrieval component failed to run. Please check the configuration or try again.")
VEXL_DEFINE_ERROR(RetrievalTypeError, BaseRetrievalError, vexl_core::TypeError, "VEXL-RTVL-TYPE",
                  "A value of an unexpected type was provided to the retrieval component. Check the argument "
                  "types and try again.")
VEXL_DEFINE_ERROR(RetrievalValueError, BaseRetrievalError, vexl_core::ValueError, "VEXL-RTVL-VALIDATION",
                  "The retrieval input or configuration is invalid. Please check the provided values.")

}  // namespace vexl_retrieval
