#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vexl_retrieval/constants.hpp"

namespace vexl_retrieval::chunk_processor {

using vexl_core::awaitable;
using vexl_core::Chunk;

namespace {

// One distinct content: the first admitted chunk that holds it and the
// duplicates folded into it.
struct ContentEntry {
  std::size_t kept;
  nlohmann::ordered_json dupes = nlohmann::ordered_json::object();
};

// Moves the metadata of every duplicate into its entry; ids and contents of
// `chunks` stay in place.
std::vector<ContentEntry> index_contents(std::vector<Chunk>& chunks) {
  // Keys are views into `chunks`: no content is copied, however long.
  std::unordered_set<std::string_view> seen_ids;
  std::unordered_map<std::string_view, std::size_t> entry_by_content;
  seen_ids.reserve(chunks.size());
  entry_by_content.reserve(chunks.size());
  std::vector<ContentEntry> entries;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Chunk& chunk = chunks[i];
    // The id rule comes first: a repeated id is dropped whatever its content.
    if (!seen_ids.insert(chunk.id).second) continue;
    auto [found, is_new] = entry_by_content.try_emplace(chunk.content, entries.size());
    if (is_new) {
      entries.push_back({i});
    } else {
      // Ids are unique here, so append without the object's key search, which
      // would make many copies of one content quadratic.
      entries[found->second].dupes.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(
          chunk.id, std::move(chunk.metadata));
    }
  }
  return entries;
}

}  // namespace

awaitable<std::vector<Chunk>> DedupeChunkProcessor::_process_chunks(std::vector<Chunk> chunks) {
  std::vector<ContentEntry> entries = index_contents(chunks);
  std::vector<Chunk> result;
  result.reserve(entries.size());
  for (auto& entry : entries) {
    Chunk& kept = chunks[entry.kept];
    if (entry.dupes.empty()) {
      result.push_back(std::move(kept));
      continue;
    }
    nlohmann::ordered_json metadata = std::move(kept.metadata);
    metadata[std::string(DUPES_METADATA)] = std::move(entry.dupes);
    result.push_back(Chunk{.id = std::move(kept.id), .content = std::move(kept.content), .metadata = std::move(metadata)});
  }
  co_return result;
}

}  // namespace vexl_retrieval::chunk_processor
