#include "vexl_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::chunk_processor {

using json = nlohmann::ordered_json;
using vexl_core::awaitable;
using vexl_core::Chunk;

namespace {

// Shared by every processor built without its own id or content merger.
const Merger& default_id_merger() {
  static const Merger merger = concatenate({.delimiter = "-"});
  return merger;
}

const Merger& default_content_merger() {
  static const Merger merger = merge_overlapping_strings({.delimiter = "\n"});
  return merger;
}

// The default merger's rules, and with this processor's own link keys the
// same rules for them too: else a merged chunk's next id under those keys
// would come from its first member and point inside itself.
ChunkMetadataMerger default_metadata_merger(const std::string& prev_key, const std::string& next_key) {
  ChunkMetadataMerger merger;
  merger.merger_map[prev_key] = pick_first;
  merger.merger_map[next_key] = pick_last;
  return merger;
}

std::string merged_string(const Merger& merger, const std::vector<json>& values, std::string_view what) {
  json merged = merger(values);
  if (!merged.is_string()) {
    throw RetrievalTypeError(fmt::format(
        "The {} merger returned {}, which is not a string. Use a merger that returns a string and retry.", what,
        vexl_model::py_str(merged)));
  }
  return merged.get<std::string>();
}

// For each of `count` texts, the index of the first equal one: a dense slot.
template <class TextAt>
std::vector<std::size_t> slots_of(std::size_t count, TextAt text_at) {
  std::unordered_map<std::string, std::size_t> first;
  std::vector<std::size_t> slots(count);
  for (std::size_t i = 0; i < count; ++i) slots[i] = first.try_emplace(text_at(i), i).first->second;
  return slots;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string key;
  for (std::size_t i = 0; i < ids.size(); ++i) key += (i > 0 ? "-" : "") + ids[i];
  return key;
}

}  // namespace

// The working state of one call. Positions index `chunks`, the expanded
// list, which does not change once built: the maps hold views of its ids.
struct MergingChunkProcessor::Run {
  const MergingChunkProcessor& self;
  std::vector<Chunk> chunks = {};
  // Per given chunk: its id, then the ids of its recorded duplicates.
  std::vector<std::vector<std::string>> dupe_groups = {};
  // Where an id occurs twice, the later chunk is the entry.
  std::unordered_map<std::string_view, std::size_t> chunk_map = {};
  std::unordered_set<std::string_view> processed_ids = {};

  void flatten_dupe_chunks(std::vector<Chunk> given) {
    std::size_t total = given.size();
    for (const Chunk& chunk : given) {
      auto record = chunk.metadata.find(DUPES_METADATA);
      if (record != chunk.metadata.end() && record->is_object()) total += record->size();
    }
    chunks.reserve(total);
    dupe_groups.reserve(given.size());
    for (Chunk& chunk : given) {
      std::vector<std::string> group{chunk.id};
      auto record = chunk.metadata.find(DUPES_METADATA);
      if (record != chunk.metadata.end()) {
        // Read from this call's copy; the caller's chunk keeps its record.
        json dupes = std::move(*record);
        chunk.metadata.erase(record);
        check_dupes(chunk, dupes);
        for (auto& dupe : dupes.items()) {
          chunks.push_back(Chunk{.id = dupe.key(), .content = chunk.content, .metadata = std::move(dupe.value())});
          group.push_back(dupe.key());
        }
      }
      chunks.push_back(std::move(chunk));
      dupe_groups.push_back(std::move(group));
    }
    chunk_map.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) chunk_map[chunks[i].id] = i;
  }

  static void check_dupes(const Chunk& holder, const json& dupes) {
    bool valid = dupes.is_object() &&
                 std::all_of(dupes.begin(), dupes.end(), [](const json& metadata) { return metadata.is_object(); });
    if (!valid) {
      throw RetrievalValueError(fmt::format(
          "The duplicate record of chunk {} must map duplicate ids to metadata mappings. Fix or remove its \"{}\" "
          "metadata and retry.",
          holder.id, DUPES_METADATA));
    }
  }

  std::string_view adjacent_id(std::size_t position, bool is_prev) const {
    return self._get_adjacent_chunk_id(chunks[position], is_prev);
  }

  // Breadth first over the links named by the chunks taken; the starting
  // chunk first, the others in the order they were reached.
  std::vector<std::size_t> gather_chunk_group(std::size_t start) {
    processed_ids.insert(chunks[start].id);
    std::vector<std::size_t> group{start};
    for (std::size_t taken = 0; taken < group.size(); ++taken) {
      std::size_t member = group[taken];
      for (bool is_prev : {true, false}) {
        std::string_view id = adjacent_id(member, is_prev);
        if (id == NULL_CHUNK_ID || processed_ids.contains(id)) continue;
        auto found = chunk_map.find(id);
        if (found == chunk_map.end()) continue;
        processed_ids.insert(id);
        group.push_back(found->second);
      }
    }
    return group;
  }

  // Walks from the first member backwards along previous ids and forwards
  // along next ids, one step on each side per pass. A walk ends at "-", at an
  // id outside the group or at a member already placed (so a ring is cut
  // where the walks meet). Members that neither walk reaches, possible only
  // when links are not mutual, follow in gathering order.
  std::vector<std::size_t> sort_chunk_group(const std::vector<std::size_t>& group) const {
    std::unordered_map<std::string_view, std::size_t> slot_of;  // id -> index in `group`
    slot_of.reserve(group.size());
    for (std::size_t slot = 0; slot < group.size(); ++slot) slot_of.emplace(chunks[group[slot]].id, slot);
    std::vector<bool> placed(group.size(), false);
    placed[0] = true;
    std::size_t remaining = group.size() - 1;
    std::deque<std::size_t> sorted{group[0]};
    std::string_view targets[2] = {adjacent_id(group[0], true), adjacent_id(group[0], false)};

    auto place_adjacent = [&](bool is_prev) {
      std::string_view& target = targets[is_prev ? 0 : 1];
      if (target == NULL_CHUNK_ID) return false;
      auto found = slot_of.find(target);
      if (found == slot_of.end() || placed[found->second]) {
        target = NULL_CHUNK_ID;  // this side's walk has ended for good
        return false;
      }
      placed[found->second] = true;
      --remaining;
      std::size_t member = group[found->second];
      if (is_prev) {
        sorted.push_front(member);
      } else {
        sorted.push_back(member);
      }
      target = adjacent_id(member, is_prev);
      return true;
    };
    while (remaining > 0) {
      bool moved = place_adjacent(true);
      moved = place_adjacent(false) || moved;
      if (!moved) break;
    }
    std::vector<std::size_t> ordered(sorted.begin(), sorted.end());
    for (std::size_t slot = 0; slot < group.size(); ++slot) {
      if (!placed[slot]) ordered.push_back(group[slot]);
    }
    return ordered;
  }

  // The merged chunk of an ordered group; its member ids go to `merged_ids`.
  Chunk merge_chunk_group(const std::vector<std::size_t>& ordered, std::vector<std::string>& merged_ids) const {
    std::vector<json> ids, contents, metadatas;
    for (std::size_t member : ordered) {
      merged_ids.push_back(chunks[member].id);
      ids.emplace_back(chunks[member].id);
      contents.emplace_back(chunks[member].content);
      metadatas.push_back(chunks[member].metadata);
    }
    Chunk merged{.id = merged_string(self.id_merger_func_, ids, "id"),
                 .content = merged_string(self.content_merger_func_, contents, "content"),
                 .metadata = self.metadata_merger_.merge(metadatas)};
    merged.metadata[std::string(MERGED_IDS_METADATA)] = merged_ids;
    return merged;
  }

  // Longest chunks first (stable); a chunk stays when one of its member ids,
  // when it is examined, lies only in duplicate groups that no chunk examined
  // before has covered. Duplicate groups and chunks are matched by their keys
  // (ids joined with "-") and ids, as they read.
  std::vector<Chunk> remove_covered_chunks(std::vector<Chunk> merged,
                                           const std::vector<std::vector<std::string>>& merged_ids) const {
    // Equal keys (or equal ids) share one flag. Each key and id is hashed
    // once, so long keys of large groups cost no more than their length.
    std::vector<std::size_t> key_slot =
        slots_of(dupe_groups.size(), [&](std::size_t g) { return join_ids(dupe_groups[g]); });
    std::vector<std::size_t> id_slot = slots_of(merged.size(), [&](std::size_t i) { return merged[i].id; });
    std::unordered_map<std::string_view, std::vector<std::size_t>> slots_of_id;  // in the order of `dupe_groups`
    for (std::size_t g = 0; g < dupe_groups.size(); ++g) {
      for (const auto& id : dupe_groups[g]) {
        auto& slots = slots_of_id[id];
        if (slots.empty() || slots.back() != key_slot[g]) slots.push_back(key_slot[g]);
      }
    }
    std::vector<std::size_t> order(merged.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return merged_ids[a].size() > merged_ids[b].size(); });

    std::vector<bool> covered(dupe_groups.size(), false), retained(merged.size(), false);
    for (std::size_t i : order) {
      for (const auto& id : merged_ids[i]) {
        auto found = slots_of_id.find(id);
        if (found == slots_of_id.end()) continue;  // not reached: every expanded id has a group
        const auto& slots = found->second;
        if (!retained[id_slot[i]]) {
          retained[id_slot[i]] = std::none_of(slots.begin(), slots.end(), [&](std::size_t s) { return covered[s]; });
        }
        for (std::size_t s : slots) covered[s] = true;
      }
    }
    std::vector<Chunk> result;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (retained[id_slot[i]]) result.push_back(std::move(merged[i]));
    }
    return result;
  }
};

MergingChunkProcessor::MergingChunkProcessor(MergingChunkProcessorOptions options)
    : prev_chunk_id_metadata_(std::move(options.prev_chunk_id_metadata)),
      next_chunk_id_metadata_(std::move(options.next_chunk_id_metadata)),
      id_merger_func_(options.id_merger_func ? std::move(options.id_merger_func) : default_id_merger()),
      content_merger_func_(options.content_merger_func ? std::move(options.content_merger_func)
                                                       : default_content_merger()),
      metadata_merger_(options.metadata_merger ? std::move(*options.metadata_merger)
                                               : default_metadata_merger(prev_chunk_id_metadata_,
                                                                         next_chunk_id_metadata_)) {}

std::string_view MergingChunkProcessor::_get_adjacent_chunk_id(const Chunk& chunk, bool is_prev) const {
  auto value = chunk.metadata.find(is_prev ? prev_chunk_id_metadata_ : next_chunk_id_metadata_);
  // Only a string can name a chunk.
  if (value == chunk.metadata.end() || !value->is_string()) return NULL_CHUNK_ID;
  return value->get_ref<const std::string&>();
}

awaitable<std::vector<Chunk>> MergingChunkProcessor::_process_chunks(std::vector<Chunk> chunks) {
  Run run{.self = *this};
  run.flatten_dupe_chunks(std::move(chunks));
  std::vector<Chunk> merged;
  std::vector<std::vector<std::string>> merged_ids;
  for (std::size_t i = 0; i < run.chunks.size(); ++i) {
    if (run.processed_ids.contains(run.chunks[i].id)) continue;
    std::vector<std::size_t> group = run.gather_chunk_group(i);
    merged.push_back(run.merge_chunk_group(run.sort_chunk_group(group), merged_ids.emplace_back()));
  }
  co_return run.remove_covered_chunks(std::move(merged), merged_ids);
}

}  // namespace vexl_retrieval::chunk_processor
