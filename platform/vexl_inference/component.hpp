#pragma once
// The base of components that call a language model.
//
// A component holds one invoker and its fallbacks, or named slots ("default",
// "retry", ...) each with its own invoker and fallbacks. `_invoke_lm` builds
// the messages from the prompt variables and runs the invokers in order: an
// ordinary failure moves on to the next one (with a warning naming the model
// and the kind of error), the last failure reaches the caller unchanged, and
// cancellation never falls back.
//
//   class Rewriter : public LMComponent {
//    public:
//     using LMComponent::LMComponent;
//     awaitable<std::string> rewrite(std::string query) {
//       PromptVariables variables{{"query", std::move(query)}};  // named first for g++ 12
//       auto output = co_await _invoke_lm(variables);
//       co_return output.text;
//     }
//   };

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/component.hpp"
#include "vexl_inference/invoker_builders.hpp"
#include "vexl_inference/lm_invoker.hpp"
#include "vexl_inference/prompt.hpp"
#include "vexl_inference/schema.hpp"

namespace vexl_inference {

using LMInvokerPtr = std::shared_ptr<BaseLMInvoker>;

// One named use of a model within a component.
struct LMComponentSlot {
  // The variables the slot's prompts use; informational.
  std::set<std::string> prompt_vars = {};
  // The system prompt of the slot's calls, unless the invoker carries one.
  std::optional<std::string> default_system_template = std::nullopt;
};

// An invoker and the invokers tried after it, in order.
struct LMInvokerCascade {
  LMInvokerPtr lm_invoker = nullptr;
  std::vector<LMInvokerPtr> fallback_lms = {};
};

struct LMCallOptions {
  // The slot to call; empty means "default", or the only model of a
  // component without slots.
  std::string slot = {};
  // Earlier turns, placed between the system prompt and the user message.
  std::vector<Message> history = {};
};

// What `LMComponent::from_config` builds its invoker from.
struct LMInvokerConfig {
  // The provider's settings (base_url, hyperparameters, ...).
  ProviderConfig provider_config = ProviderConfig::object();
  Credentials credentials = {};
  // The schema the model must fill, over one in `provider_config`; a data
  // model cannot travel in JSON.
  std::optional<ResponseSchema> response_schema = std::nullopt;
};

class LMComponent : public virtual vexl_core::Component {
 public:
  static constexpr std::string_view default_slot = "default";

  // Builds `model_id`'s invoker with `build_lm_invoker`, binds the templates
  // to it (`Self::default_system_template` / `default_user_template` where a
  // template is none and `Self` declares one), then makes a `Self` from that
  // invoker followed by `rest`.
  template <class Self, class... Rest>
  static std::unique_ptr<Self> from_config(const ModelId& model_id, const LMInvokerConfig& config,
                                           std::optional<std::string> system_template,
                                           std::optional<std::string> user_template, Rest&&... rest) {
    if constexpr (requires { Self::default_system_template; }) {
      if (!system_template) system_template.emplace(Self::default_system_template);
    }
    if constexpr (requires { Self::default_user_template; }) {
      if (!user_template) user_template.emplace(Self::default_user_template);
    }
    auto invoker = bind_prompt(
        build_lm_invoker(model_id, config.credentials, config.provider_config, config.response_schema),
        PromptTemplate(std::move(system_template), std::move(user_template)));
    return std::make_unique<Self>(std::move(invoker), std::forward<Rest>(rest)...);
  }

  // One model and its fallbacks. Throws `InvokerValueError` for a null invoker.
  explicit LMComponent(LMInvokerPtr lm_invoker, std::vector<LMInvokerPtr> fallback_lms = {});
  explicit LMComponent(LMInvokerCascade cascade);
  // Named slots, each with an invoker in `lm_invokers` and optional fallbacks
  // in `fallback_lms`. Throws `InvokerValueError` when "default" is not
  // declared, an invoker or fallback names an undeclared slot, a declared
  // slot has no invoker, an invoker is null, or a slot template is invalid.
  LMComponent(std::map<std::string, LMComponentSlot> lm_slots, std::map<std::string, LMInvokerPtr> lm_invokers,
              std::map<std::string, std::vector<LMInvokerPtr>> fallback_lms = {});

  // One model call with the prompt variables (a JSON object) and the call
  // options. Throws `InvokerValueError` for an unknown slot.
  vexl_core::awaitable<LMOutput> _invoke_lm(PromptVariables variables, LMCallOptions options);
  vexl_core::awaitable<LMOutput> _invoke_lm(PromptVariables variables);

  // The structured output of `output`, or null when it has none.
  static nlohmann::ordered_json _parse_structured_output(const LMOutput& output);

  // The slots as declared; empty for a component built from one model.
  const std::map<std::string, LMComponentSlot>& lm_slots() const noexcept { return lm_slots_; }
  // The first invoker of a slot (empty: "default" or the only model).
  const LMInvokerPtr& lm_invoker(std::string_view slot = {}) const;
  // The fallbacks of a slot.
  std::vector<LMInvokerPtr> fallback_lms(std::string_view slot = {}) const;

 private:
  struct Route {
    LMInvokerPtr invoker;
    PromptTemplate prompt;  // the invoker's, the slot template as its system text where it has none
  };
  const std::vector<Route>& routes(std::string_view slot) const;
  void add_slot(const std::string& name, const std::optional<std::string>& system_template, LMInvokerPtr invoker,
                std::vector<LMInvokerPtr> fallbacks);

  std::map<std::string, LMComponentSlot> lm_slots_;
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

}  // namespace vexl_inference
