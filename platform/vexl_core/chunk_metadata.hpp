#pragma once
// Metadata keys that every vexl library reads and writes on chunks.

#include <string_view>

namespace vexl_core {

// The keys under which a chunk names its neighbours in the source document.
// A chunk without a previous (or next) chunk lacks the key. The values are
// part of the stored data of every application, so they never change.
struct DefaultChunkMetadata {
  // Id of the chunk that comes right before this one.
  static constexpr std::string_view PREV_CHUNK_ID = "prev_chunk_id";
  // Id of the chunk that comes right after this one.
  static constexpr std::string_view NEXT_CHUNK_ID = "next_chunk_id";
};

}  // namespace vexl_core
