#include "vexl_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
#include <cmath>

#include <boost/unordered/unordered_flat_map.hpp>

#include <fmt/format.h>

#include "vexl_core/logging.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils {

namespace {

const nlohmann::ordered_json* member(const nlohmann::ordered_json& item, std::string_view name) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(name);
  return it == item.end() ? nullptr : &*it;
}

}  // namespace

std::vector<double> normalized_weights(std::vector<double> weights, const vexl_core::Logger* logger) {
  double total = 0;
  for (double weight : weights) total += weight;
  const double tolerance = std::max(1e-9 * std::max(std::abs(total), 1.0), 1e-9);
  if (std::isfinite(total) && std::abs(total - 1.0) <= tolerance) return weights;
  if (logger) logger->warning("Weights sum to {:.6f} (not 1.0); normalizing to sum to 1.0.", total);
  if (!std::isfinite(total)) {
    // Finite weights whose sum overflows: scale by the largest one first.
    const double largest = *std::max_element(weights.begin(), weights.end());
    total = 0;
    for (double& weight : weights) total += (weight /= largest);
  }
  for (double& weight : weights) weight /= total;
  return weights;
}

std::string_view FuseableTraits<nlohmann::ordered_json>::id(const nlohmann::ordered_json& item) {
  const auto* id = member(item, "id");
  if (id == nullptr || !id->is_string()) {
    throw RetrievalTypeError("A fused item has no string 'id'. Give every item a string 'id' and retry.");
  }
  return id->get_ref<const std::string&>();
}

std::optional<double> FuseableTraits<nlohmann::ordered_json>::score(const nlohmann::ordered_json& item) {
  const auto* score = member(item, "score");
  if (score == nullptr || score->is_null()) return std::nullopt;
  if (!score->is_number()) {
    throw RetrievalTypeError("A fused item has a 'score' that is not a number. Give every item a numeric or null "
                             "'score' and retry.");
  }
  return score->get<double>();
}

void FuseableTraits<nlohmann::ordered_json>::set_score(nlohmann::ordered_json& item, double score) {
  if (!item.is_object()) {
    throw RetrievalTypeError("A fused item is not a JSON object. Pass objects with 'id' and 'score' and retry.");
  }
  item["score"] = score;
}

bool is_fuseable(const nlohmann::ordered_json& item) noexcept {
  return item.is_object() && item.contains("id") && item.contains("score");
}

namespace detail {

namespace {

void check_fusion_arguments(std::size_t list_count, const std::vector<double>& weights, int rank_constant,
                            std::size_t longest_list) {
  if (list_count != weights.size()) {
    throw RetrievalValueError(fmt::format(
        "Number of rank lists ({}) must equal number of weights ({}). Provide one weight per rank list and retry.",
        list_count, weights.size()));
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // An infinite or NaN weight turns fused scores into NaN, which has no order.
    if (!std::isfinite(weights[i])) {
      throw RetrievalValueError(fmt::format(
          "Weight {} of the rank lists is not a finite number. Provide finite weights and retry.", i));
    }
  }
  // Ranks start at 1, so only a negative constant can meet a rank and sum to zero.
  if (rank_constant < 0 && longest_list >= static_cast<std::size_t>(-static_cast<long long>(rank_constant))) {
    throw RetrievalValueError(fmt::format(
        "Rank {} plus rank constant {} is zero. Use a rank constant that no rank cancels out and retry.",
        -static_cast<long long>(rank_constant), rank_constant));
  }
}

void sort_by_fused_score(FusedOrder& order) {
  // (list, position) of the first appearance breaks ties, as a stable sort
  // over the order of first appearance would.
  // Every term is finite (|weight / (rank + constant)| <= |weight|), so a sum
  // may reach an infinity but never NaN.
  std::sort(order.entries.begin(), order.entries.end(), [](const FusedOrder::Entry& a, const FusedOrder::Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.list != b.list ? a.list < b.list : a.position < b.position;
  });
}

}  // namespace

FusedOrder fuse_ranked_ids(const RankedIds& ids, const std::vector<double>& weights, int rank_constant) {
  std::size_t longest = 0;
  for (std::size_t l = 0; l < ids.list_count; ++l) longest = std::max(longest, ids.list_size(ids.lists, l));
  check_fusion_arguments(ids.list_count, weights, rank_constant, longest);

  // The entry lives in the map slot: one memory access per item, as in a
  // plain score table. (list, position) of the first appearance orders ties.
  // Distinct ids are at least the longest list and often far fewer than the
  // total; a table sized for the total would be mostly fresh, faulting pages.
  boost::unordered_flat_map<std::string_view, FusedOrder::Entry> entry_of_id;
  entry_of_id.reserve(longest);
  for (std::size_t l = 0; l < ids.list_count; ++l) {
    const double weight = weights[l];
    const std::size_t size = ids.list_size(ids.lists, l);
    for (std::size_t p = 0; p < size; ++p) {
      // Ranks count from 1.
      const double term = weight / (static_cast<double>(p + 1) + static_cast<double>(rank_constant));
      auto [it, inserted] = entry_of_id.try_emplace(ids.id(ids.lists, l, p), FusedOrder::Entry{l, p, term});
      if (!inserted) it->second.score += term;
    }
  }
  FusedOrder order;
  order.entries.reserve(entry_of_id.size());
  for (const auto& [id, entry] : entry_of_id) order.entries.push_back(entry);
  sort_by_fused_score(order);
  return order;
}

}  // namespace detail

}  // namespace vexl_retrieval::utils
