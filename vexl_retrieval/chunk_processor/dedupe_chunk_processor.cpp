#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "vexl_core/string_hash.hpp"
#include "vexl_retrieval/constants.hpp"

namespace vexl_retrieval::chunk_processor {

using vexl_core::awaitable;
using vexl_core::Chunk;

namespace {

constexpr std::uint32_t no_chunk = UINT32_MAX;

// One distinct content: the first admitted chunk that holds it and its
// duplicates, chained through `Contents::next_dupe` in input order.
struct ContentEntry {
  std::uint32_t kept = 0;
  std::uint32_t first_dupe = no_chunk;
  std::uint32_t last_dupe = no_chunk;
  std::uint32_t dupe_count = 0;
};

struct Contents {
  std::vector<ContentEntry> entries;
  std::vector<std::uint32_t> next_dupe;
};

// Indexes the chunks without moving or copying any of them: keys are views
// into `chunks`, and duplicates are chained by index, so nothing is allocated
// per distinct item.
Contents index_contents(const std::vector<Chunk>& chunks) {
  boost::unordered_flat_set<std::string_view, vexl_core::StringHash> seen_ids;
  boost::unordered_flat_map<std::string_view, std::uint32_t, vexl_core::StringHash> entry_by_content;
  seen_ids.reserve(chunks.size());
  entry_by_content.reserve(chunks.size());
  Contents contents;
  contents.entries.reserve(chunks.size());
  contents.next_dupe.assign(chunks.size(), no_chunk);
  for (std::uint32_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    // The id rule comes first: a repeated id is dropped whatever its content.
    if (!seen_ids.insert(chunk.id).second) continue;
    auto [found, is_new] =
        entry_by_content.try_emplace(chunk.content, static_cast<std::uint32_t>(contents.entries.size()));
    if (is_new) {
      contents.entries.push_back({i});
      continue;
    }
    ContentEntry& entry = contents.entries[found->second];
    if (entry.first_dupe == no_chunk) {
      entry.first_dupe = i;
    } else {
      contents.next_dupe[entry.last_dupe] = i;
    }
    entry.last_dupe = i;
    ++entry.dupe_count;
  }
  return contents;
}

}  // namespace

awaitable<std::vector<Chunk>> DedupeChunkProcessor::_process_chunks(std::vector<Chunk> chunks) {
  const Contents contents = index_contents(chunks);
  std::vector<Chunk> result;
  result.reserve(contents.entries.size());
  for (const ContentEntry& entry : contents.entries) {
    Chunk& kept = chunks[entry.kept];
    if (entry.dupe_count == 0) {
      result.push_back(std::move(kept));
      continue;
    }
    // Ids are unique here, so append without the object's key search, which
    // would make many copies of one content quadratic.
    nlohmann::ordered_json dupes = nlohmann::ordered_json::object();
    auto& records = dupes.get_ref<nlohmann::ordered_json::object_t&>();
    records.reserve(entry.dupe_count);
    for (std::uint32_t d = entry.first_dupe; d != no_chunk; d = contents.next_dupe[d]) {
      records.emplace_back(std::move(chunks[d].id), std::move(chunks[d].metadata));
    }
    nlohmann::ordered_json metadata = std::move(kept.metadata);
    metadata[std::string(DUPES_METADATA)] = std::move(dupes);
    result.push_back(Chunk{.id = std::move(kept.id), .content = std::move(kept.content), .metadata = std::move(metadata)});
  }
  co_return result;
}

}  // namespace vexl_retrieval::chunk_processor
