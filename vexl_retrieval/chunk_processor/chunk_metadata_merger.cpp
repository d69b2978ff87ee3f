/*
 * Implements ChunkMetadataMerger. The constructor fills in defaults for the merger map and the
 * fallback merger. `merge` checks that every member is a JSON object and asks `_get_retained_keys`
 * which keys to keep. For each kept key it then applies the mapped or default merger to that key's
 * values across all members. `set_text` formats missing keys for the error message.
 */
#include "vexl_retrieval/chunk_processor/chunk_metadata_merger.hpp"

#include <algorithm>

#include "vexl_core/chunk_metadata.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::chunk_processor {

using json = nlohmann::ordered_json;
using vexl_core::DefaultChunkMetadata;

namespace {

std::map<std::string, Merger> default_merger_map() {
  // The previous-chunk id takes the first member's value and the next-chunk id takes the last
  // member's.
  return {{std::string(DefaultChunkMetadata::PREV_CHUNK_ID), pick_first},
          {std::string(DefaultChunkMetadata::NEXT_CHUNK_ID), pick_last}};
}

// Python's rendering of a set of strings: {'a', 'b'}.
std::string set_text(const std::set<std::string>& keys) {
  std::string text = "{";
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it != keys.begin()) text += ", ";
    text += vexl_model::py_string_repr(*it);
  }
  return text + "}";
}

}  // namespace

ChunkMetadataMerger::ChunkMetadataMerger(ChunkMetadataMergerOptions options)
    : merger_map(options.merger_func_map ? std::move(*options.merger_func_map) : default_merger_map()),
      default_merger(options.default_merger_func ? std::move(options.default_merger_func) : Merger(pick_first)),
      retained_keys(std::move(options.retained_keys)) {}

json ChunkMetadataMerger::merge(const std::vector<json>& metadatas) const {
  json merged = json::object();
  // Returned before any check, so an empty list never raises, even with retained keys that no
  // member has.
  if (metadatas.empty()) return merged;
  for (const auto& metadata : metadatas) {
    if (!metadata.is_object()) {
      throw RetrievalTypeError("Every metadata to merge must be a mapping, got " + vexl_model::py_str(metadata) +
                               ". Pass the metadata mappings of the chunks and retry.");
    }
  }
  for (const auto& key : _get_retained_keys(metadatas)) {
    std::vector<json> values;
    values.reserve(metadatas.size());
    // at() cannot miss here, because every key returned by _get_retained_keys is present in every
    // member.
    for (const auto& metadata : metadatas) values.push_back(metadata.at(key));
    auto entry = merger_map.find(key);
    const Merger& merger = entry != merger_map.end() ? entry->second : default_merger;
    // A map entry that holds an empty function is reported here instead of failing when called.
    if (!merger) {
      throw RetrievalValueError("The merger for the metadata key " + vexl_model::py_string_repr(key) +
                                " is empty. Set a merger function for it and retry.");
    }
    merged[key] = merger(values);
  }
  return merged;
}

std::vector<std::string> ChunkMetadataMerger::_get_retained_keys(const std::vector<json>& metadatas) const {
  std::vector<std::string> common;
  // Walks the first member's keys, so the output order follows that member; for example
  // [{z,a},{a,z}] gives [z, a]. With a single member every key is common.
  for (const auto& item : metadatas.front().items()) {
    bool everywhere = std::all_of(metadatas.begin() + 1, metadatas.end(),
                                  [&](const json& metadata) { return metadata.contains(item.key()); });
    if (everywhere) common.push_back(item.key());
  }
  if (!retained_keys) return common;

  // std::set sorts the missing keys, so the message lists them alphabetically, as in {'author',
  // 'b'}.
  std::set<std::string> missing;
  for (const auto& key : *retained_keys) {
    if (std::find(common.begin(), common.end(), key) == common.end()) missing.insert(key);
  }
  if (!missing.empty()) {
    throw RetrievalValueError("The following keys are missing in the metadata: " + set_text(missing) +
                              ". Add the missing keys to the chunk metadata and retry.");
  }
  // Keeps the common keys in first-member order, but only those named in retained_keys; an empty
  // set removes them all.
  std::erase_if(common, [&](const std::string& key) { return !retained_keys->contains(key); });
  return common;
}

}  // namespace vexl_retrieval::chunk_processor
