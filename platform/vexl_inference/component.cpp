/*
 * Runs a component's language-model calls through ordered routes. Each slot maps to a list of
 * routes, and each route is an invoker paired with the prompt it formats. The constructors
 * validate the slot maps and call `add_slot`, which prepends the primary invoker to its fallbacks
 * and fills in the slot's system template wherever an invoker's own prompt lacks one. `_invoke_lm`
 * then tries the routes in order. An ordinary error logs a warning and moves on to the next route.
 * Cancellation, or a failure on the last route, rethrows the original exception.
 */
#include "vexl_inference/component.hpp"

#include <exception>

#include <fmt/format.h>

#include "vexl_core/logging.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {
namespace {

[[noreturn]] void missing_invoker(std::string_view slot) {
  throw InvokerValueError(fmt::format(
      "The language-model invoker of slot '{}' is missing. Pass an invoker for every slot and retry.", slot));
}

}  // namespace

// The single-model form stores its routes under "default" with no slot template and leaves
// `lm_slots_` empty.
LMComponent::LMComponent(LMInvokerPtr lm_invoker, std::vector<LMInvokerPtr> fallback_lms) {
  add_slot(std::string(default_slot), std::nullopt, std::move(lm_invoker), std::move(fallback_lms));
}

LMComponent::LMComponent(LMInvokerCascade cascade)
    : LMComponent(std::move(cascade.lm_invoker), std::move(cascade.fallback_lms)) {}

LMComponent::LMComponent(std::map<std::string, LMComponentSlot> lm_slots,
                         std::map<std::string, LMInvokerPtr> lm_invokers,
                         std::map<std::string, std::vector<LMInvokerPtr>> fallback_lms)
    : lm_slots_(std::move(lm_slots)) {
  // Slots are checked before any routes are built, so a rejected configuration leaves no routes
  // behind.
  if (!lm_slots_.count(std::string(default_slot))) {
    throw InvokerValueError("The language-model slots must include 'default'. Declare a default slot and retry.");
  }
  auto check_declared = [&](const std::string& name) {
    if (!lm_slots_.count(name)) {
      throw InvokerValueError(fmt::format(
          "The language-model slot '{}' is not declared. Use one of the component's slots and retry.", name));
    }
  };
  // Every key in `lm_invokers` and `fallback_lms` must name a declared slot; a typo throws instead
  // of being silently ignored.
  for (const auto& [name, invoker] : lm_invokers) check_declared(name);
  for (const auto& [name, fallbacks] : fallback_lms) check_declared(name);
  // Each declared slot needs an invoker, but fallbacks are optional and default to an empty
  // vector.
  for (const auto& [name, slot] : lm_slots_) {
    auto invoker = lm_invokers.find(name);
    if (invoker == lm_invokers.end()) missing_invoker(name);
    auto fallbacks = fallback_lms.find(name);
    add_slot(name, slot.default_system_template, std::move(invoker->second),
             fallbacks == fallback_lms.end() ? std::vector<LMInvokerPtr>{} : std::move(fallbacks->second));
  }
}

void LMComponent::add_slot(const std::string& name, const std::optional<std::string>& system_template,
                           LMInvokerPtr invoker, std::vector<LMInvokerPtr> fallbacks) {
  std::vector<Route> routes;
  routes.reserve(fallbacks.size() + 1);
  // Putting the primary at index 0 lets `_invoke_lm`, `lm_invoker` and `fallback_lms` treat the
  // primary and fallbacks uniformly by position.
  fallbacks.insert(fallbacks.begin(), std::move(invoker));
  for (auto& each : fallbacks) {
    // A null entry at any position, primary or fallback, is refused here.
    if (!each) missing_invoker(name);
    PromptTemplate own = each->prompt().value_or(PromptTemplate{});
    auto system = own.system();
    // The slot template fills only a missing system text. For example, an invoker with user "Fix:
    // {query}" and no system gets "Retry system", while one with "Own system" keeps its own.
    if (!system) system = system_template;
    routes.push_back({std::move(each), PromptTemplate(std::move(system), own.user())});
  }
  routes_.insert_or_assign(name, std::move(routes));
}

const std::vector<LMComponent::Route>& LMComponent::routes(std::string_view slot) const {
  if (slot.empty()) slot = default_slot;
  auto found = routes_.find(slot);
  if (found == routes_.end()) {
    throw InvokerValueError(fmt::format(
        "The language-model slot '{}' is unknown. Use one of the component's slots and retry.", slot));
  }
  return found->second;
}

// `front()` always exists, because `add_slot` stores at least the primary route.
const LMInvokerPtr& LMComponent::lm_invoker(std::string_view slot) const { return routes(slot).front().invoker; }

std::vector<LMInvokerPtr> LMComponent::fallback_lms(std::string_view slot) const {
  const auto& all = routes(slot);
  std::vector<LMInvokerPtr> fallbacks;
  for (std::size_t i = 1; i < all.size(); ++i) fallbacks.push_back(all[i].invoker);
  return fallbacks;
}

vexl_core::awaitable<LMOutput> LMComponent::_invoke_lm(PromptVariables variables) {
  LMCallOptions options;
  co_return co_await _invoke_lm(std::move(variables), std::move(options));
}

vexl_core::awaitable<LMOutput> LMComponent::_invoke_lm(PromptVariables variables, LMCallOptions options) {
  // Null variables become an empty object; arrays and scalars are rejected next.
  if (variables.is_null()) variables = PromptVariables::object();
  if (!variables.is_object()) {
    throw InvokerValueError("The prompt variables must be a JSON object. Pass a name-to-value object and retry.");
  }
  const auto& candidates = routes(options.slot);
  // The slot name passed to invokers and logs is "default" rather than an empty string.
  const std::string slot = options.slot.empty() ? std::string(default_slot) : options.slot;
  // The loop has no exit condition. It ends either by `co_return` on success or by rethrowing on
  // the last candidate, so `i` never passes the end.
  for (std::size_t i = 0;; ++i) {
    const Route& route = candidates[i];
    LMInvokeOptions invoke_options;
    invoke_options.variables = variables;
    invoke_options.slot = slot;
    // Messages are rebuilt for each route, since every route may have a different prompt.
    auto messages = route.prompt.format_messages(variables, options.history);
    // The exception and its type name are recorded inside the handler, so the rethrow-or-fall-back
    // decision and the logging happen after it.
    std::exception_ptr failure;
    std::string kind;
    try {
      co_return co_await route.invoker->invoke(std::move(messages), std::move(invoke_options));
    } catch (...) {
      failure = std::current_exception();
      kind = vexl_core::current_error_type();
    }
    // Example: with two routes, a failure at i=1 gives 1+1==2, so that exception reaches the
    // caller unchanged and only the first failure is logged.
    if (vexl_core::is_cancellation(failure) || i + 1 == candidates.size()) std::rethrow_exception(failure);
    vexl_core::LogFields fields;
    const std::string model = route.invoker->model_id().to_string();
    // The warning records the model id, error type and slot, but not the error text.
    fields.value = {{"model_id", model}, {"error_type", kind}, {"slot", slot}};
    _logger().warning(std::move(fields), "Language model '{}' failed with {}; trying the next model.", model, kind);
  }
}

// The output is returned as is; no text is parsed into JSON here.
nlohmann::ordered_json LMComponent::_parse_structured_output(const LMOutput& output) {
  return output.structured_output;
}

}  // namespace vexl_inference
