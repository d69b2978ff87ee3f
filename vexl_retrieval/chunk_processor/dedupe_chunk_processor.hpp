#pragma once
// Drops repeated chunks from a list.
//
// A chunk whose id was already seen is dropped. Of several chunks with the
// same content (compared byte for byte) only the first stays; the others are
// recorded in its metadata under "dupes" (`DUPES_METADATA`): duplicate id to
// that duplicate's metadata, in input order. A kept chunk that absorbed
// duplicates is a new chunk (metadata in the old order, then "dupes", which
// replaces an older record at its place) without a score; every other chunk
// comes back unchanged. The output keeps the order of first appearance.

#include <vector>

#include "vexl_retrieval/chunk_processor/chunk_processor.hpp"

namespace vexl_retrieval::chunk_processor {

class DedupeChunkProcessor : public BaseChunkProcessor {
 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _process_chunks(std::vector<vexl_core::Chunk> chunks) override;
};

}  // namespace vexl_retrieval::chunk_processor
