#pragma once
// Rank fusion: what an item must offer to be fused (`Fuseable`), an
// order-preserving de-duplication by key (`unique_by_key`) and weighted
// reciprocal rank fusion (`weighted_reciprocal_rank`).
//
// An item is fuseable when it has a string `id` and a readable, writable
// optional double `score` (`vexl_core::Chunk` does). JSON objects are fuseable
// too; for them `is_fuseable` tells at run time whether both members are there.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/string_hash.hpp"

namespace vexl_core {
class Logger;
}

namespace vexl_retrieval::utils {

// `weights` rescaled to sum to 1.0, or as they are when their sum is 1.0
// within 1e-9 (relative and absolute). Rescaling logs the warning "Weights
// sum to <sum, six decimals> (not 1.0); normalizing to sum to 1.0." on
// `logger` when one is given. The weights must be positive and finite; a sum
// that overflows still rescales.
std::vector<double> normalized_weights(std::vector<double> weights, const vexl_core::Logger* logger = nullptr);

namespace detail {
template <class T>
concept HasFuseableMembers = requires(T& item, const T& item_view, double score) {
  { item_view.id } -> std::convertible_to<std::string_view>;
  { item_view.score } -> std::convertible_to<std::optional<double>>;
  item.score = score;
};
}  // namespace detail

// How fusion reads an item's id and score and writes its score. Types with
// `id` and `score` members work as they are; specialise for other types.
template <class T>
struct FuseableTraits {};

template <detail::HasFuseableMembers T>
struct FuseableTraits<T> {
  static std::string_view id(const T& item) { return item.id; }
  static std::optional<double> score(const T& item) { return item.score; }
  static void set_score(T& item, double score) { item.score = score; }
};

// A JSON object with an "id" string and a "score" number or null. Reading an
// item that lacks them raises `RetrievalTypeError`.
template <>
struct FuseableTraits<nlohmann::ordered_json> {
  static std::string_view id(const nlohmann::ordered_json& item);
  static std::optional<double> score(const nlohmann::ordered_json& item);
  static void set_score(nlohmann::ordered_json& item, double score);
};

template <class T>
concept Fuseable = std::copyable<T> && requires(T& item, const T& item_view, double score) {
  // A view into the item itself: fusion keeps it while it scores.
  { FuseableTraits<T>::id(item_view) } -> std::same_as<std::string_view>;
  { FuseableTraits<T>::score(item_view) } -> std::convertible_to<std::optional<double>>;
  FuseableTraits<T>::set_score(item, score);
};

// The run-time test: does the item offer both members? Types that satisfy
// `Fuseable` through their members always do; a JSON value does when it is an
// object with the keys "id" and "score" (their values are not looked at).
template <class T>
constexpr bool is_fuseable(const T&) noexcept {
  return detail::HasFuseableMembers<T>;
}
bool is_fuseable(const nlohmann::ordered_json& item) noexcept;

// A lazy sequence of the elements of `range` whose `key` was not produced
// before: the first element per key, in order. `key` runs once per element;
// the set of seen keys starts empty at the first request.
template <std::ranges::input_range Range, class Key>
  requires std::regular_invocable<Key&, std::ranges::range_reference_t<Range>>
class UniqueByKeyView {
 public:
  using KeyType = std::remove_cvref_t<std::invoke_result_t<Key&, std::ranges::range_reference_t<Range>>>;

  UniqueByKeyView(Range range, Key key) : range_(std::move(range)), key_(std::move(key)) {}

  class Iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = std::ranges::range_value_t<Range>;

    Iterator() = default;
    Iterator(UniqueByKeyView* view, std::ranges::iterator_t<Range> current) : view_(view), current_(current) {
      skip_seen();
    }
    decltype(auto) operator*() const { return *current_; }
    Iterator& operator++() {
      ++current_;
      skip_seen();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return it.at_end(); }

   private:
    bool at_end() const { return current_ == std::ranges::end(view_->range_); }
    void skip_seen() {
      for (; !at_end(); ++current_) {
        if (view_->seen_.insert(std::invoke(view_->key_, *current_)).second) return;
      }
    }

    UniqueByKeyView* view_ = nullptr;
    std::ranges::iterator_t<Range> current_{};
  };

  // A single pass: each call starts over with an empty set of seen keys.
  Iterator begin() {
    seen_.clear();
    return Iterator(this, std::ranges::begin(range_));
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Range range_;
  Key key_;
  std::unordered_set<KeyType> seen_;
};

template <std::ranges::viewable_range Range, class Key>
auto unique_by_key(Range&& range, Key key) {
  return UniqueByKeyView<std::views::all_t<Range>, Key>(std::views::all(std::forward<Range>(range)),
                                                         std::move(key));
}

namespace detail {

// Where each surviving item stands in the input and its fused score, highest
// first. Raises before any item is written.
struct FusedOrder {
  struct Entry {
    std::size_t list = {};
    std::size_t position = {};
    double score = {};
  };
  std::vector<Entry> entries = {};
};

// An id as fusion looks it up: the id, its first and last words and its
// hash, worked out while its item is in cache.
struct KeyedId {
  std::string_view id = {};
  vexl_core::StringWords words = {};
  std::uint64_t hash = 0;
};

inline KeyedId keyed_id(std::string_view id) {
  const auto words = vexl_core::string_words(id);
  return {id, words, vexl_core::string_hash(id, words)};
}

// The ids of ranked lists, read a list at a time through plain function
// pointers so the score table stays out of this header.
struct RankedIds {
  const void* lists = {};
  std::size_t list_count = {};
  std::size_t (*list_size)(const void* lists, std::size_t list) = {};
  // Writes the ids at positions [first, first + count) of list `list` to `out`.
  void (*read_ids)(const void* lists, std::size_t list, std::size_t first, std::size_t count, KeyedId* out) = {};
};

FusedOrder fuse_ranked_ids(const RankedIds& ids, const std::vector<double>& weights, int rank_constant);

// Hands the storage of `order` back for the next fusion on this thread.
void recycle(FusedOrder&& order) noexcept;

template <class T>
FusedOrder fused_order(const std::vector<std::vector<T>>& doc_lists, const std::vector<double>& weights,
                       int rank_constant) {
  using Lists = std::vector<std::vector<T>>;
  const RankedIds ids{
      &doc_lists, doc_lists.size(),
      [](const void* lists, std::size_t list) { return static_cast<const Lists*>(lists)->at(list).size(); },
      [](const void* lists, std::size_t list, std::size_t first, std::size_t count, KeyedId* out) {
        const auto& items = (*static_cast<const Lists*>(lists))[list];
        // Items further on are fetched ahead: the table lookups between
        // batches keep the hardware from streaming them in on its own.
        constexpr std::size_t ahead = 16;
        for (std::size_t i = first; i < first + count; ++i) {
          if (i + ahead < items.size()) __builtin_prefetch(&items[i + ahead]);
          out[i - first] = keyed_id(FuseableTraits<T>::id(items[i]));
        }
      }};
  return fuse_ranked_ids(ids, weights, rank_constant);
}

// Both forms of `weighted_reciprocal_rank`: lists passed as an rvalue give up
// their surviving items.
template <class T, class Lists>
std::vector<T> fuse(Lists&& doc_lists, const std::vector<double>& weights, int rank_constant, bool set_scores) {
  if (doc_lists.empty()) return {};
  auto order = fused_order(doc_lists, weights, rank_constant);
  std::vector<T> fused;
  const auto& entries = order.entries;
  fused.reserve(entries.size());
  // The survivors lie scattered over the lists: fetch a few ahead.
  constexpr std::size_t ahead = 8;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + ahead < entries.size()) {
      __builtin_prefetch(&doc_lists[entries[i + ahead].list][entries[i + ahead].position]);
    }
    const auto& entry = entries[i];
    if constexpr (std::is_rvalue_reference_v<Lists&&>) {
      fused.push_back(std::move(doc_lists[entry.list][entry.position]));
    } else {
      fused.push_back(doc_lists[entry.list][entry.position]);
    }
    if (set_scores) FuseableTraits<T>::set_score(fused.back(), entry.score);
  }
  recycle(std::move(order));
  return fused;
}

}  // namespace detail

// Fuses ranked lists (best first), each with its weight, into one list of
// distinct items ordered by fused score, highest first. An id scores the sum
// of weight / (rank + rank_constant) over every place it stands, ranks from 1.
// Ties keep the order of first appearance; the first item per id survives.
// With `set_scores` the returned items carry their fused scores.
//
// Raises `RetrievalValueError` when the list and weight counts differ, when a
// weight is not finite, or when some rank plus `rank_constant` is zero.
template <Fuseable T>
std::vector<T> weighted_reciprocal_rank(const std::vector<std::vector<T>>& doc_lists,
                                        const std::vector<double>& weights,
                                        int rank_constant = 60,
                                        bool set_scores = false) {
  return detail::fuse<T>(doc_lists, weights, rank_constant, set_scores);
}

// The same, moving the surviving items out of `doc_lists`.
template <Fuseable T>
std::vector<T> weighted_reciprocal_rank(std::vector<std::vector<T>>&& doc_lists, const std::vector<double>& weights,
                                        int rank_constant = 60,
                                        bool set_scores = false) {
  return detail::fuse<T>(std::move(doc_lists), weights, rank_constant, set_scores);
}

}  // namespace vexl_retrieval::utils
