/*
 * Builds the ensemble after checking its configuration in a fixed order, then answers each query
 * in two layers. `_retrieve_single` refuses the ensemble's own keywords among the extras, then
 * runs `rank_fusion` and the threshold inside `vexl_core::soft_fail`. `rank_fusion` works out each
 * sub-retriever's share, awaits all of them through `vexl_core::gather`, checks their first items,
 * fuses the lists and cuts a flat result to `top_k`.
 */
#pragma once
// Definitions of `EnsembleRetriever`. Include this from the .cpp file that
// instantiates an ensemble over an item type other than `Chunk`.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/gather.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

namespace vexl_retrieval::retriever {

namespace detail {
// Removes the keywords the ensemble reads itself; a null means none.
vexl_core::Kwargs forwardable_kwargs(vexl_core::Kwargs kwargs);
}  // namespace detail

// The checks run in this order, which the tests rely on: retriever count, null entries, weights,
// strategy, `min_candidate`, `rank_constant`. The first check that fails decides the message.
template <utils::Fuseable T>
EnsembleRetriever<T>::EnsembleRetriever(std::vector<std::shared_ptr<SubRetriever>> retrievers, Options options)
    : retrievers_(std::move(retrievers)) {
  if (retrievers_.size() < MIN_RETRIEVERS) {
    throw RetrievalValueError("At least two retrievers are required. Provide two or more retrievers and retry.");
  }
  for (std::size_t i = 0; i < retrievers_.size(); ++i) {
    if (!retrievers_[i]) {
      throw RetrievalValueError(
          fmt::format("Retriever {} is missing. Pass a retriever at every position and retry.", i));
    }
  }
  weights_ = _validate_and_normalize_weights(std::move(options.weights), retrievers_.size());
  // An unknown name or an empty callable throws here, as the construction tests show.
  fusion_fn_ = utils::resolve_fusion_fn<T>(options.fusion_fn);
  if (options.min_candidate && *options.min_candidate <= 0) {
    throw RetrievalValueError(
        "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry.");
  }
  // A negative constant can cancel a rank out and divide by zero.
  if (options.rank_constant < 0) {
    throw RetrievalValueError(
        "`rank_constant` must not be negative. Pass zero or a positive integer and retry.");
  }
  rank_constant_ = options.rank_constant;
  // Unset means 1, so every sub-retriever is asked for at least one item even when `top_k` is 0.
  min_candidate_ = options.min_candidate.value_or(1);
}

template <utils::Fuseable T>
std::vector<double> EnsembleRetriever<T>::_validate_and_normalize_weights(std::optional<std::vector<double>> weights,
                                                                          std::size_t num_retrievers) const {
  if (!weights) return std::vector<double>(num_retrievers, 1.0 / static_cast<double>(num_retrievers));
  if (weights->size() != num_retrievers) {
    throw RetrievalValueError(
        "The number of weights does not match the number of retrievers. Provide one weight per retriever and "
        "retry.");
  }
  // NaN compares false with 0 and infinity makes the normalised weights NaN:
  // neither is a usable positive weight.
  for (double weight : *weights) {
    if (!(weight > 0) || !std::isfinite(weight)) {
      throw RetrievalValueError("All weights must be positive numbers. Replace non-positive weights and retry.");
    }
  }
  // Called from the constructor, where the cached logger would be named after
  // this class rather than a subclass; take a fresh one.
  const auto logger = vexl_core::logger_for(*this);
  // `normalized_weights` does the rescaling and logs the warning, e.g. {2, 2} becomes {0.5, 0.5}.
  return utils::normalized_weights(std::move(*weights), &logger);
}

template <utils::Fuseable T>
void EnsembleRetriever<T>::_validate_retriever_outputs(const std::vector<std::vector<T>>& retriever_results) const {
  for (std::size_t idx = 0; idx < retriever_results.size(); ++idx) {
    const auto& result = retriever_results[idx];
    // Empty lists hold nothing to check; the index in the message is the retriever's position.
    if (result.empty()) continue;
    if (!utils::is_fuseable(result.front())) {
      throw RetrievalTypeError(fmt::format(
          "Retriever {} returned items that don't implement Fuseable protocol. Items must have 'id' (str) and "
          "'score' (float | None) attributes. Return items with both attributes and retry.",
          idx));
    }
  }
}

template <utils::Fuseable T>
auto EnsembleRetriever<T>::rank_fusion(std::optional<std::string> query, int top_k,
                                       std::optional<vexl_datastore::Filter> query_filter, vexl_core::Kwargs kwargs)
    -> vexl_core::awaitable<Result> {
  // Reached through `_retrieve_single`, this throw lands inside the guard and becomes an error
  // line; awaited directly, it reaches the caller.
  if (top_k < 0) {
    throw RetrievalValueError("`top_k` must not be negative. Pass zero or a positive integer and retry.");
  }
  // The local copy of the shared pointers keeps every sub-retriever alive while the calls are
  // suspended.
  const auto retrievers = retrievers_;
  const auto count = static_cast<std::int64_t>(retrievers.size());
  // Pass-through keeps the lists apart, so each sub-retriever is asked for the whole `top_k`.
  // Otherwise the share is the ceiling of top_k / count, e.g. 10 over 3 gives 4. The sum is done
  // in 64 bits so a top_k near INT_MAX cannot overflow.
  const std::int64_t share = utils::is_same_fusion(fusion_fn_, utils::passthrough_fusion<T>)
                                 ? top_k
                                 : (static_cast<std::int64_t>(top_k) + count - 1) / count;
  // The share never exceeds `top_k`, so the cast back to int stays in range. `min_candidate` can
  // raise it, e.g. top_k 0 with min_candidate 3 asks each sub-retriever for 3.
  const int per_retriever_k = static_cast<int>(std::max<std::int64_t>(min_candidate_, share));

  // No threshold goes down, so the sub-retrievers return raw lists and the threshold applies to
  // fused scores.
  RetrieveOptions sub_options{.query_filter = std::move(query_filter),
                              .top_k = per_retriever_k,
                              .extra = detail::forwardable_kwargs(std::move(kwargs))};
  std::vector<vexl_core::awaitable<std::vector<T>>> calls;
  calls.reserve(retrievers.size());
  // All calls are created first and awaited together. The results come back in retriever order,
  // which the index in the output check depends on.
  for (const auto& retriever : retrievers) calls.push_back(retriever->retrieve(query, sub_options));
  auto results = co_await vexl_core::gather(std::move(calls));

  _validate_retriever_outputs(results);
  Result fused = fusion_fn_(std::move(results), {.weights = weights_, .rank_constant = rank_constant_});
  // A strategy that returns no lists at all gives a flat empty result; a list of empty lists is
  // kept as it is.
  if (auto* nested = std::get_if<std::vector<std::vector<T>>>(&fused); nested && nested->empty()) {
    co_return std::vector<T>{};
  }
  if (auto* flat = std::get_if<std::vector<T>>(&fused)) {
    if (flat->size() > static_cast<std::size_t>(top_k)) flat->resize(static_cast<std::size_t>(top_k));
  }
  co_return fused;
}

template <utils::Fuseable T>
auto EnsembleRetriever<T>::_retrieve_single(std::optional<std::string> query, RetrieveOptions options)
    -> vexl_core::awaitable<Result> {
  // The ensemble takes these as options; given again among the extra
  // keywords they are refused, outside the guard, as the store retrievers do.
  options.extra = checked_extra_keywords(std::move(options.extra), {PARAM_TOP_K, PARAM_THRESHOLD, PARAM_QUERY_FILTER});
  const int top_k = options.top_k.value_or(vexl_datastore::DEFAULT_TOP_K);
  const std::optional<double> threshold = options.threshold;
  // Items without a score are dropped and a score equal to the threshold is kept. This is only
  // called when a threshold is set.
  auto keep = [&](const T& item) {
    const auto score = utils::FuseableTraits<T>::score(item);
    return score && *score >= *threshold;
  };
  auto filtered = [&](std::vector<T> items) {
    std::vector<T> kept;
    for (auto& item : items) {
      if (keep(item)) kept.push_back(std::move(item));
    }
    return kept;
  };
  auto work = [&]() -> vexl_core::awaitable<Result> {
    Result fused = co_await rank_fusion(std::move(query), top_k, std::move(options.query_filter),
                                        std::move(options.extra));
    if (!threshold) co_return fused;
    // Each list is filtered on its own, so the number of lists stays the same even when every list
    // empties.
    if (auto* nested = std::get_if<std::vector<std::vector<T>>>(&fused)) {
      for (auto& list : *nested) list = filtered(std::move(list));
      co_return fused;
    }
    co_return filtered(std::get<std::vector<T>>(std::move(fused)));
  };
  Result empty = std::vector<T>{};
  // On failure, `soft_fail` logs the prefix followed by the error's message and returns `empty`.
  // Cancellation is not turned into an empty result.
  co_return co_await vexl_core::soft_fail(this->_logger(), "Error when performing ensemble retrieval: ",
                                          std::move(empty), work);
}

}  // namespace vexl_retrieval::retriever
