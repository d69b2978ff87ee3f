#include "vexl_retrieval/utils/rank_fusion.hpp"

#include <algorithm>
#include <array>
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

// A slot of the hash index of the distinct ids of one call: the id's words,
// its running score, its length and its entry plus one (0: empty). Ids of up
// to 16 bytes are held whole in the two words (first and last eight bytes,
// overlapping), so a lookup that hits touches this slot only and never the
// id's own memory.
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

// A score's sort key and where its entry stands.
struct Keyed {
  std::uint64_t key = 0;
  std::uint64_t index = 0;
};

// Buffers kept between calls on a thread, so repeated fusions neither
// allocate nor fault in fresh pages; large ones are given back.
struct Scratch {
  std::vector<Slot> slots;
  std::vector<Slot> spare;  // the next table while the index grows
  std::vector<FirstPlace> firsts;
  std::vector<Keyed> keyed;
  std::vector<Keyed> keyed_spare;
  std::vector<FusedOrder::Entry> entries;  // lent to a FusedOrder until it is recycled
  std::vector<FusedOrder::Entry> sorted;

  void release_if_large() {
    give_back_if_large(slots);
    give_back_if_large(spare);
    give_back_if_large(firsts);
    give_back_if_large(keyed);
    give_back_if_large(keyed_spare);
    give_back_if_large(entries);
    give_back_if_large(sorted);
  }

  template <class T>
  static void give_back_if_large(std::vector<T>& buffer) {
    constexpr std::size_t kept_bytes = std::size_t{1} << 20;
    // Not `buffer = {}`: that keeps the capacity.
    if (buffer.capacity() * sizeof(T) > kept_bytes) std::vector<T>().swap(buffer);
  }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Sorts entries that stand in order of first appearance by fused score,
// highest first; ties keep that order, so (list, position) of the first
// appearance breaks them. A stable radix sort over the scores' bits, eight
// at a time, skipping the bytes that all keys share: no comparisons to
// mispredict. Every term is finite (|weight / (rank + constant)| <= |weight|),
// so a sum may reach an infinity but never NaN.
void sort_by_fused_score(FusedOrder& order, Scratch& scratch) {
  const std::size_t n = order.entries.size();
  std::vector<Keyed>& keyed = scratch.keyed;
  std::vector<Keyed>& buffer = scratch.keyed_spare;
  keyed.resize(n);
  buffer.resize(n);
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
  std::vector<FusedOrder::Entry>& sorted = scratch.sorted;
  sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = order.entries[keyed[i].index];
  order.entries.swap(sorted);
}

// Open addressing with linear probing, at most a quarter full. An id's home
// slot comes from the hash's high bits, the best mixed. At this load most
// lookups find their id in its home slot, and that case takes no branch that
// depends on which slot it was: the pipeline keeps several lookups in flight.
class IdIndex {
 public:
  IdIndex(Scratch& scratch, std::size_t expected)
      : slots_(scratch.slots), spare_(scratch.spare), firsts_(scratch.firsts) {
    firsts_.clear();
    firsts_.reserve(expected);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 4 * expected)), Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
  }

  // Fetching the home slot early lets the lookups of a batch overlap their
  // cache misses.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)]); }

  // The running score of `key`, new (0, first standing at `list`,
  // `position`) when it was not seen before.
  double& score(const KeyedId& key, std::size_t list, std::size_t position) {
    Slot& slot = slots_[home(key.hash)];
    // An empty slot holds the words of the empty id: its entry tells them apart.
    const bool same = ((slot.head ^ key.words.head) | (slot.tail ^ key.words.tail) | (slot.size ^ key.id.size()) |
                       std::uint64_t{slot.entry == 0}) == 0;
    if (same && key.id.size() <= 16) [[likely]] return slot.score;
    return find_or_add(key, list, position).score;
  }

  // The fused entries, in order of first appearance, in `entries`' storage.
  FusedOrder fused(std::vector<FusedOrder::Entry> entries) const {
    FusedOrder order{std::move(entries)};
    order.entries.resize(firsts_.size());
    for (std::size_t k = 0; k < firsts_.size(); ++k) order.entries[k] = {firsts_[k].list, firsts_[k].position, 0.0};
    for (const Slot& slot : slots_) {
      if (slot.entry != 0) order.entries[slot.entry - 1].score = slot.score;
    }
    return order;
  }

 private:
  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }

  Slot& find_or_add(const KeyedId& key, std::size_t list, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key.hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        firsts_.push_back({key.id.data(), static_cast<std::uint32_t>(list), static_cast<std::uint32_t>(position)});
        slot = {key.words.head, key.words.tail, 0.0, static_cast<std::uint32_t>(key.id.size()),
                static_cast<std::uint32_t>(firsts_.size())};
        if (4 * firsts_.size() <= slots_.size()) return slot;
        return grow(i);
      }
      if (slot.head == key.words.head && slot.tail == key.words.tail && slot.size == key.id.size() &&
          (key.id.size() <= 16 ||
           std::memcmp(firsts_[slot.entry - 1].id + 8, key.id.data() + 8, key.id.size() - 16) == 0)) {
        return slot;
      }
    }
  }

  std::uint64_t hash_in(const Slot& slot) const {
    return vexl_core::string_hash(std::string_view(firsts_[slot.entry - 1].id, slot.size), {slot.head, slot.tail});
  }

  // Doubles the table; returns where slot `moved` went.
  Slot& grow(std::size_t moved) {
    spare_.assign(2 * slots_.size(), Slot{});
    spare_.swap(slots_);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    Slot* moved_to = nullptr;
    for (std::size_t k = 0; k < spare_.size(); ++k) {
      if (spare_[k].entry == 0) continue;
      std::size_t i = home(hash_in(spare_[k]));
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = spare_[k];
      if (k == moved) moved_to = &slots_[i];
    }
    return *moved_to;
  }

  std::vector<Slot>& slots_;
  std::vector<Slot>& spare_;
  std::vector<FirstPlace>& firsts_;
  int shift_ = 0;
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
  // cache, their slots fetched and their terms worked out together, then
  // looked up.
  constexpr std::size_t batch = 64;
  static constexpr auto batch_offsets = [] {
    std::array<double, batch> offsets{};
    for (std::size_t i = 0; i < batch; ++i) offsets[i] = static_cast<double>(i);
    return offsets;
  }();
  KeyedId keys[batch];
  double terms[batch];
  for (std::size_t l = 0; l < ids.list_count; ++l) {
    const double weight = weights[l];
    const std::size_t size = ids.list_size(ids.lists, l);
    for (std::size_t first = 0; first < size; first += batch) {
      const std::size_t count = std::min(batch, size - first);
      ids.read_ids(ids.lists, l, first, count, keys);
      for (std::size_t i = 0; i < count; ++i) index.prefetch(keys[i].hash);
      // Ranks count from 1. Whole numbers add exactly in a double, so the
      // denominators are those of rank + constant, in vector registers.
      const double base = static_cast<double>(first + 1) + static_cast<double>(rank_constant);
      for (std::size_t i = 0; i < count; ++i) terms[i] = weight / (base + batch_offsets[i]);
      for (std::size_t i = 0; i < count; ++i) index.score(keys[i], l, first + i) += terms[i];
    }
  }
  FusedOrder order = index.fused(std::move(scratch.entries));
  sort_by_fused_score(order, scratch);
  scratch.release_if_large();
  return order;
}

void recycle(FusedOrder&& order) noexcept {
  Scratch& scratch = thread_scratch();
  if (order.entries.capacity() > scratch.entries.capacity()) scratch.entries.swap(order.entries);
  Scratch::give_back_if_large(scratch.entries);
}

}  // namespace detail

}  // namespace vexl_retrieval::utils
