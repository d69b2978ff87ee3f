#pragma once
// Answers a query with two or more retrievers at once and fuses their ranked
// lists into one result.
//
// Each sub-retriever is asked for its share of `top_k` (at least
// `min_candidate`; the full `top_k` with pass-through fusion). The lists are
// fused by the configured strategy ("rrf" by default), a flat result is cut to
// `top_k`, and a `threshold` then keeps the items whose (fused) score reaches
// it. A failure anywhere in one query's retrieval is logged as one error line
// and gives an empty result; cancellation still reaches the caller.
//
// The result is a `FusionResult<T>`: one fused list, or with pass-through
// (or a custom strategy that returns them) the lists side by side.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_datastore/constants.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/utils/fusion.hpp"

namespace vexl_retrieval::retriever {

// The least number of sub-retrievers.
inline constexpr std::size_t MIN_RETRIEVERS = 2;

template <utils::Fuseable T>
struct EnsembleRetrieverOptions {
  // One positive weight per retriever; none for equal weights. Weights that do
  // not sum to 1.0 are normalised with a warning.
  std::optional<std::vector<double>> weights = {};
  // A registry name or a callable, resolved at construction.
  utils::FusionStrategy<T> fusion_fn = std::string("rrf");
  int rank_constant = utils::DEFAULT_RANK_CONSTANT;
  // The least number of candidates asked of each sub-retriever; none for 1.
  std::optional<int> min_candidate = {};
};

template <utils::Fuseable T = vexl_core::Chunk>
class EnsembleRetriever : public BaseRetriever<utils::FusionResult<T>> {
 public:
  using Result = utils::FusionResult<T>;
  using SubRetriever = BaseRetriever<std::vector<T>>;
  using Options = EnsembleRetrieverOptions<T>;

  // Raises `RetrievalValueError` for fewer than two retrievers, a missing
  // retriever, a wrong number of weights, a weight that is not a positive
  // finite number, an unknown strategy name, a `min_candidate` below 1 or a
  // negative `rank_constant`; `RetrievalTypeError` for an empty callable.
  explicit EnsembleRetriever(std::vector<std::shared_ptr<SubRetriever>> retrievers, Options options = {});

  const std::vector<std::shared_ptr<SubRetriever>>& retrievers() const noexcept { return retrievers_; }
  const std::vector<double>& weights() const noexcept { return weights_; }
  const utils::FusionCallable<T>& fusion_fn() const noexcept { return fusion_fn_; }
  int rank_constant() const noexcept { return rank_constant_; }
  int min_candidate() const noexcept { return min_candidate_; }

  // Asks every sub-retriever at once, checks and fuses their lists and cuts a
  // flat result to `top_k`. `kwargs` reach every sub-retriever except
  // "top_k", "threshold" and "query_filter"; no threshold is applied here.
  // Guards nothing: any failure reaches the caller.
  vexl_core::awaitable<Result> rank_fusion(std::optional<std::string> query, int top_k = vexl_datastore::DEFAULT_TOP_K,
                                           std::optional<vexl_datastore::Filter> query_filter = std::nullopt,
                                           vexl_core::Kwargs kwargs = vexl_core::Kwargs::object());

 protected:
  vexl_core::awaitable<Result> _retrieve_single(std::optional<std::string> query, RetrieveOptions options) override;

  std::vector<double> _validate_and_normalize_weights(std::optional<std::vector<double>> weights,
                                                      std::size_t num_retrievers) const;
  // Checks the first item of each non-empty list; raises `RetrievalTypeError`.
  void _validate_retriever_outputs(const std::vector<std::vector<T>>& retriever_results) const;

 private:
  std::vector<std::shared_ptr<SubRetriever>> retrievers_;
  std::vector<double> weights_;
  utils::FusionCallable<T> fusion_fn_;
  int rank_constant_;
  int min_candidate_;
};

// The chunk ensemble is compiled once, in ensemble_retriever_v2.cpp. For
// other item types include ensemble_retriever_v2_impl.hpp in a .cpp file.
extern template class BaseRetriever<utils::FusionResult<vexl_core::Chunk>>;
extern template class EnsembleRetriever<vexl_core::Chunk>;

}  // namespace vexl_retrieval::retriever
