#include "vexl_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "vexl_core/logging.hpp"
#include "vexl_core/string_hash.hpp"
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

// Sorts entries that stand in order of first appearance by fused score,
// highest first; ties keep that order, so (list, position) of the first
// appearance breaks them. A stable radix sort over the scores' bits, eight
// at a time, skipping the bytes that all keys share: no comparisons to
// mispredict. Every term is finite (|weight / (rank + constant)| <= |weight|),
// so a sum may reach an infinity but never NaN.
void sort_by_fused_score(FusedOrder& order) {
  struct Keyed {
    std::uint64_t key;
    std::uint64_t index;
  };
  const std::size_t n = order.entries.size();
  std::vector<Keyed> keyed(n);
  std::vector<Keyed> buffer(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 0.0 for -0.0, which compares equal to it.
    const double score = order.entries[i].score == 0 ? 0.0 : order.entries[i].score;
    const auto bits = std::bit_cast<std::uint64_t>(score);
    // Unsigned order of `ascending` is the order of the scores; its
    // complement sorts the highest first.
    const std::uint64_t ascending = bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
    keyed[i] = {~ascending, i};
  }
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t starts[257] = {};
    for (const Keyed& k : keyed) ++starts[((k.key >> shift) & 0xFF) + 1];
    if (n > 0 && starts[((keyed[0].key >> shift) & 0xFF) + 1] == n) continue;
    for (std::size_t b = 1; b < 257; ++b) starts[b] += starts[b - 1];
    for (const Keyed& k : keyed) buffer[starts[(k.key >> shift) & 0xFF]++] = k;
    keyed.swap(buffer);
  }
  std::vector<FusedOrder::Entry> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = order.entries[keyed[i].index];
  order.entries = std::move(sorted);
}

// A hash index of the distinct ids of one call. Ids of up to 16 bytes are
// held whole in two words (first and last eight bytes, overlapping), so most
// lookups compare words in the index and never touch the id's own memory.
struct IdKey {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::string_view id = {};
};

IdKey key_of(std::string_view id) {
  const auto words = vexl_core::string_words(id);
  return {words.head, words.tail, id};
}

std::uint64_t hash_of(const IdKey& key) { return vexl_core::string_hash(key.id, {key.head, key.tail}); }

// A slot of the index: the key's words, its running score, its length and its
// entry plus one (0: empty). A lookup that hits touches this slot only.
struct Slot {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  double score = 0;
  std::uint32_t size = 0;
  std::uint32_t entry = 0;
};
static_assert(sizeof(Slot) == 32);

// Where a distinct id first stands, in order of first appearance.
struct FirstPlace {
  const char* id = nullptr;
  std::uint32_t list = 0;
  std::uint32_t position = 0;
};

// Buffers kept between calls on a thread, so repeated fusions do not fault
// in fresh pages; large ones are given back.
struct Scratch {
  std::vector<Slot> slots;
  std::vector<FirstPlace> firsts;

  void release_if_large() {
    constexpr std::size_t kept_bytes = std::size_t{1} << 20;
    if (slots.capacity() * sizeof(slots[0]) > kept_bytes) slots = {};
    if (firsts.capacity() * sizeof(firsts[0]) > kept_bytes) firsts = {};
  }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Open addressing with linear probing, at most half full.
class IdIndex {
 public:
  IdIndex(Scratch& scratch, std::size_t expected) : slots_(scratch.slots), firsts_(scratch.firsts) {
    firsts_.clear();
    firsts_.reserve(expected);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * expected)), Slot{});
  }

  // Fetching the first slot early lets the lookups of a batch overlap their
  // cache misses.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // The slot of `key`, new (score 0, first standing at `list`, `position`)
  // when it was not seen before.
  Slot& find_or_add(const IdKey& key, std::uint64_t hash, std::size_t list, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        firsts_.push_back({key.id.data(), static_cast<std::uint32_t>(list), static_cast<std::uint32_t>(position)});
        slot = {key.head, key.tail, 0.0, static_cast<std::uint32_t>(key.id.size()),
                static_cast<std::uint32_t>(firsts_.size())};
        if (2 * firsts_.size() <= slots_.size()) return slot;
        return grow(i);
      }
      if (slot.head == key.head && slot.tail == key.tail && slot.size == key.id.size() &&
          (key.id.size() <= 16 ||
           std::memcmp(firsts_[slot.entry - 1].id + 8, key.id.data() + 8, key.id.size() - 16) == 0)) {
        return slot;
      }
    }
  }

  // The fused entries, in order of first appearance.
  FusedOrder fused() const {
    FusedOrder order;
    order.entries.resize(firsts_.size());
    for (std::size_t k = 0; k < firsts_.size(); ++k) order.entries[k] = {firsts_[k].list, firsts_[k].position, 0.0};
    for (const Slot& slot : slots_) {
      if (slot.entry != 0) order.entries[slot.entry - 1].score = slot.score;
    }
    return order;
  }

 private:
  IdKey key_in(const Slot& slot) const {
    return {slot.head, slot.tail, std::string_view(firsts_[slot.entry - 1].id, slot.size)};
  }

  // Doubles the table; returns where slot `moved` went.
  Slot& grow(std::size_t moved) {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    Slot* moved_to = nullptr;
    for (std::size_t k = 0; k < old.size(); ++k) {
      if (old[k].entry == 0) continue;
      std::size_t i = hash_of(key_in(old[k])) & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = old[k];
      if (k == moved) moved_to = &slots_[i];
    }
    return *moved_to;
  }

  std::vector<Slot>& slots_;
  std::vector<FirstPlace>& firsts_;
};

}  // namespace

FusedOrder fuse_ranked_ids(const RankedIds& ids, const std::vector<double>& weights, int rank_constant) {
  std::size_t longest = 0;
  for (std::size_t l = 0; l < ids.list_count; ++l) longest = std::max(longest, ids.list_size(ids.lists, l));
  check_fusion_arguments(ids.list_count, weights, rank_constant, longest);

  // Distinct ids are at least the longest list and often far fewer than the
  // total, so the index starts at the longest list and grows.
  Scratch& scratch = thread_scratch();
  IdIndex index(scratch, longest);
  // A batch at a time: its ids are read and hashed while their items are in
  // cache, then looked up.
  constexpr std::size_t batch = 64;
  std::string_view batch_ids[batch];
  IdKey keys[batch];
  std::uint64_t hashes[batch];
  for (std::size_t l = 0; l < ids.list_count; ++l) {
    const double weight = weights[l];
    const std::size_t size = ids.list_size(ids.lists, l);
    for (std::size_t first = 0; first < size; first += batch) {
      const std::size_t count = std::min(batch, size - first);
      ids.read_ids(ids.lists, l, first, count, batch_ids);
      for (std::size_t i = 0; i < count; ++i) {
        keys[i] = key_of(batch_ids[i]);
        hashes[i] = hash_of(keys[i]);
        index.prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        // Ranks count from 1.
        const std::size_t p = first + i;
        index.find_or_add(keys[i], hashes[i], l, p).score +=
            weight / (static_cast<double>(p + 1) + static_cast<double>(rank_constant));
      }
    }
  }
  FusedOrder order = index.fused();
  scratch.release_if_large();
  sort_by_fused_score(order);
  return order;
}

}  // namespace detail

}  // namespace vexl_retrieval::utils
