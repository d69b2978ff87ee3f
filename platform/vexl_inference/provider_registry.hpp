#pragma once
// A by-name registry of invoker factories, one per kind of invoker
// (embedding, decisions model, ...). Names are exact. Registering happens at
// start-up, before invokers are built; the registry has no lock.

#include <string>
#include <utility>

#include "vexl_core/registry.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

// `add` refuses a taken name unless asked to overwrite; `get` names the known
// providers when it fails. Both raise `InvokerValueError`.
template <class Factory>
class ProviderRegistry : public vexl_core::Registry<Factory, InvokerValueError> {
 public:
  // `kind` names the invokers in messages ("embedding").
  explicit ProviderRegistry(std::string kind)
      : vexl_core::Registry<Factory, InvokerValueError>(std::move(kind) + " provider") {}
};

}  // namespace vexl_inference
