#pragma once
// Rank fusion as a pluggable strategy: three built-in strategies, a registry
// that finds them by exact name, and `resolve_fusion_fn`, which turns a name or
// a callable into the strategy to call.
//
// A strategy takes the ranked lists (one per retriever, in retriever order)
// and options, and returns one fused list or the lists themselves. The
// built-ins are plain functions, so a resolved strategy can be recognised by
// identity with `is_same_fusion(fn, passthrough_fusion<T>)`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/chunk.hpp"
#include "vexl_core/registry.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/rank_fusion.hpp"

namespace vexl_retrieval::utils {

inline constexpr int DEFAULT_RANK_CONSTANT = 60;

// One fused list, or the lists themselves (pass-through).
template <Fuseable T>
using FusionResult = std::variant<std::vector<T>, std::vector<std::vector<T>>>;

// The keywords every strategy is called with. A custom strategy finds any
// further keywords in `extra`; the built-ins ignore what they do not read.
struct FusionOptions {
  std::vector<double> weights = {};       // empty: equal weights
  std::optional<int> rank_constant = {};  // none: DEFAULT_RANK_CONSTANT
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();
};

template <Fuseable T>
using FusionFunction = FusionResult<T>(std::vector<std::vector<T>>, const FusionOptions&);

template <Fuseable T>
using FusionCallable = std::function<FusionFunction<T>>;

// A strategy as configured: a registry name or a callable.
template <Fuseable T>
using FusionStrategy = std::variant<std::string, FusionCallable<T>>;

// Weighted reciprocal rank fusion with the fused scores written to the items.
// Without weights every list weighs 1/n, so the weights sum to 1.
template <Fuseable T>
FusionResult<T> rrf_fusion(std::vector<std::vector<T>> chunk_lists, const FusionOptions& options) {
  if (chunk_lists.empty()) return std::vector<T>{};
  std::vector<double> weights = options.weights;
  if (weights.empty()) weights.assign(chunk_lists.size(), 1.0 / static_cast<double>(chunk_lists.size()));
  return weighted_reciprocal_rank(std::move(chunk_lists), weights,
                                  options.rank_constant.value_or(DEFAULT_RANK_CONSTANT), true);
}

// The lists one after another, the first item per id only; scores untouched.
template <Fuseable T>
FusionResult<T> concat_fusion(std::vector<std::vector<T>> chunk_lists, const FusionOptions&) {
  std::vector<T> result;
  std::unordered_set<std::string> seen_ids;
  for (auto& list : chunk_lists) {
    for (auto& item : list) {
      if (seen_ids.emplace(FuseableTraits<T>::id(item)).second) result.push_back(std::move(item));
    }
  }
  return result;
}

// The lists themselves: no copy, no flattening, no de-duplication.
template <Fuseable T>
FusionResult<T> passthrough_fusion(std::vector<std::vector<T>> chunk_lists, const FusionOptions&) {
  return chunk_lists;
}

// True when `fn` holds the function `builtin` itself (not a wrapper of it).
template <Fuseable T>
bool is_same_fusion(const FusionCallable<T>& fn, FusionFunction<T>& builtin) noexcept {
  const auto* target = fn.template target<FusionFunction<T>*>();
  return target != nullptr && *target == &builtin;
}

// Strategy names in registration order; exact, case-sensitive lookup. `add`
// refuses a taken name unless asked to overwrite (`RetrievalValueError`).
template <Fuseable T>
using FusionRegistry = vexl_core::Registry<FusionCallable<T>, RetrievalValueError>;

// Process-wide and unlocked: fill it before retrievals start. Ready during
// other static initialisers too.
template <Fuseable T>
FusionRegistry<T>& FUSION_REGISTRY() {
  static FusionRegistry<T> registry("fusion strategy", {
                                                           {"rrf", &rrf_fusion<T>},
                                                           {"concat", &concat_fusion<T>},
                                                           {"passthrough", &passthrough_fusion<T>},
                                                       });
  return registry;
}

namespace detail {
[[noreturn]] void throw_unknown_fusion_strategy(std::string_view name);
[[noreturn]] void throw_fusion_fn_type_error();
}  // namespace detail

// A name gives the registered strategy itself (looked up at every call); a
// callable is returned as it is. Raises `RetrievalValueError` for a name the
// registry lacks and `RetrievalTypeError` for an empty callable.
template <Fuseable T>
FusionCallable<T> resolve_fusion_fn(const FusionStrategy<T>& fn) {
  if (const auto* name = std::get_if<std::string>(&fn)) {
    const auto* registered = FUSION_REGISTRY<T>().find(*name);
    if (registered == nullptr) detail::throw_unknown_fusion_strategy(*name);
    return *registered;
  }
  const auto& callable = std::get<FusionCallable<T>>(fn);
  if (!callable) detail::throw_fusion_fn_type_error();
  return callable;
}

}  // namespace vexl_retrieval::utils
