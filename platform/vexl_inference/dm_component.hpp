#pragma once
// The base of components that ask a decisions model, through a
// decisions-model invoker they hold for their lifetime.

#include <memory>
#include <optional>
#include <utility>

#include "vexl_core/async.hpp"
#include "vexl_core/component.hpp"
#include "vexl_inference/dm_invoker.hpp"
#include "vexl_inference/invoker_builders.hpp"

namespace vexl_inference {

class DMComponent : public virtual vexl_core::Component {
 public:
  // Raises `InvokerValueError` for a null invoker.
  explicit DMComponent(std::shared_ptr<BaseDMInvoker> dm_invoker);
  ~DMComponent() override = default;

  // Builds the provider's invoker with `build_dm_invoker`, then a `Self`
  // from that invoker followed by `rest`.
  template <class Self, class... Rest>
  static std::unique_ptr<Self> from_config(const ModelId& model_id, const Credentials& credentials,
                                           const ProviderConfig& config, Rest&&... rest) {
    return std::make_unique<Self>(build_dm_invoker(model_id, credentials, config), std::forward<Rest>(rest)...);
  }

  const std::shared_ptr<BaseDMInvoker>& dm_invoker() const noexcept { return dm_invoker_; }

 protected:
  vexl_core::awaitable<DMResponse> _invoke_dm(DMState state, DMQuestions questions,
                                              std::optional<vexl_core::Kwargs> hyperparameters);

 private:
  std::shared_ptr<BaseDMInvoker> dm_invoker_;
};

}  // namespace vexl_inference
