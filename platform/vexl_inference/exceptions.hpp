#pragma once
// Errors of the inference layer: bad input to an invoker, or a failing model.

#include "vexl_core/exceptions.hpp"

namespace vexl_inference {

// Base of every inference error; never raised itself.
class BaseInvokerError : public virtual vexl_core::BaseError {
 public:
  ~BaseInvokerError() override = 0;

 protected:
  BaseInvokerError() = default;
};
inline BaseInvokerError::~BaseInvokerError() = default;

VEXL_DEFINE_ERROR(InvokerValueError, BaseInvokerError, vexl_core::ValueError, "VEXL-INF-VALIDATION",
                  "The input of the invoker is invalid. Check the content and retry.")
VEXL_DEFINE_ERROR(InvokerRuntimeError, BaseInvokerError, vexl_core::RuntimeError, "VEXL-INF-RUNTIME",
                  "The invoker failed to run. Check the model configuration or try again.")

}  // namespace vexl_inference
