/*
 * Holds one decisions-model invoker, refusing a null one at construction, and forwards each
 * `_invoke_dm` call to it unchanged.
 */
#include "vexl_inference/dm_component.hpp"

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

DMComponent::DMComponent(std::shared_ptr<BaseDMInvoker> dm_invoker) : dm_invoker_(std::move(dm_invoker)) {
  if (!dm_invoker_) {
    throw InvokerValueError("The decisions-model invoker is missing. Pass a decisions-model invoker and retry.");
  }
}

vexl_core::awaitable<DMResponse> DMComponent::_invoke_dm(DMState state, DMQuestions questions,
                                                         std::optional<vexl_core::Kwargs> hyperparameters) {
  return dm_invoker_->invoke(std::move(state), std::move(questions), std::move(hyperparameters));
}

}  // namespace vexl_inference
