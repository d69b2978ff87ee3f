#pragma once
// Merges the metadata of a group of chunks into the merged chunk's metadata.
//
// Each surviving key gets the result of a merger (see mergers.hpp) over that
// key's values across the group: the one `merger_map` names for the key, or
// `default_merger`. Without `retained_keys` the keys that every member holds
// survive; with it exactly those keys survive, and each must be present in
// every member. With the defaults a merged chunk keeps the previous-chunk id
// of its first member, the next-chunk id of its last member and the first
// member's value of every other shared key.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_retrieval/chunk_processor/mergers.hpp"

namespace vexl_retrieval::chunk_processor {

struct ChunkMetadataMergerOptions {
  // Replaces the default map entirely; an empty map is a map without entries.
  // Default: the previous-chunk id key to `pick_first`, the next-chunk id key
  // to `pick_last` (`vexl_core::DefaultChunkMetadata`).
  std::optional<std::map<std::string, Merger>> merger_func_map = {};
  // Default (when empty): `pick_first`.
  Merger default_merger_func = {};
  // An empty set keeps no key at all.
  std::optional<std::set<std::string>> retained_keys = {};
};

class ChunkMetadataMerger {
 public:
  explicit ChunkMetadataMerger(ChunkMetadataMergerOptions options = {});

  // A new metadata mapping; the keys follow their order in the first member.
  // An empty list gives an empty mapping without any check. Raises
  // `RetrievalValueError` when a retained key is missing from a member or a
  // merger is empty, `RetrievalTypeError` when a member is not a mapping.
  nlohmann::ordered_json merge(const std::vector<nlohmann::ordered_json>& metadatas) const;

  // Read afresh by every merge.
  std::map<std::string, Merger> merger_map;
  Merger default_merger;
  std::optional<std::set<std::string>> retained_keys;

 protected:
  // The keys to merge, in their order in the first member.
  std::vector<std::string> _get_retained_keys(const std::vector<nlohmann::ordered_json>& metadatas) const;
};

}  // namespace vexl_retrieval::chunk_processor
