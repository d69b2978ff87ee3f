#pragma once
// Joins chunks that name each other as neighbours into longer passages.
//
// Chunks name their previous and next chunk by id in their metadata. The
// processor first turns the duplicates that `DedupeChunkProcessor` recorded
// under "dupes" back into chunks (each copy stands before the chunk that
// recorded it), so that a duplicate can join its own neighbours. It then
// gathers every set of chunks reachable through the links, orders each set
// along the links and merges it into one new chunk: the ids joined with "-",
// the contents joined with overlap removal, the metadata merged, and the
// member ids in content order under "merged_ids" (`MERGED_IDS_METADATA`). A
// chunk without neighbours becomes a group of one. Last, it drops every
// merged chunk whose members all lie in duplicate groups that a merged chunk
// with more members, or an equally long one that comes earlier, already
// covers.
//
// The result carries no scores. The caller's chunks are not changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_core/chunk_metadata.hpp"
#include "vexl_retrieval/chunk_processor/chunk_metadata_merger.hpp"
#include "vexl_retrieval/chunk_processor/chunk_processor.hpp"
#include "vexl_retrieval/chunk_processor/mergers.hpp"

namespace vexl_retrieval::chunk_processor {

// The neighbour id that means "no neighbour"; a missing key, or a value that
// is not a string, reads as this too.
inline constexpr std::string_view NULL_CHUNK_ID = "-";

struct MergingChunkProcessorOptions {
  std::string prev_chunk_id_metadata{vexl_core::DefaultChunkMetadata::PREV_CHUNK_ID};
  std::string next_chunk_id_metadata{vexl_core::DefaultChunkMetadata::NEXT_CHUNK_ID};
  // Must return a string. Default: `concatenate` with "-".
  Merger id_merger_func = {};
  // Must return a string. Default: `merge_overlapping_strings` with "\n".
  Merger content_merger_func = {};
  // Default: a `ChunkMetadataMerger()`, which keeps the first member's
  // previous-chunk id and the last member's next-chunk id under the core
  // library's keys, with the same two rules added for this processor's keys.
  std::optional<ChunkMetadataMerger> metadata_merger = {};
};

class MergingChunkProcessor : public BaseChunkProcessor {
 public:
  explicit MergingChunkProcessor(MergingChunkProcessorOptions options = {});

  const std::string& prev_chunk_id_metadata() const { return prev_chunk_id_metadata_; }
  const std::string& next_chunk_id_metadata() const { return next_chunk_id_metadata_; }
  const Merger& id_merger_func() const { return id_merger_func_; }
  const Merger& content_merger_func() const { return content_merger_func_; }
  const ChunkMetadataMerger& metadata_merger() const { return metadata_merger_; }

 protected:
  // Raises `RetrievalValueError` for a "dupes" record that is not a mapping
  // of ids to metadata mappings, `RetrievalTypeError` when the id or content
  // merger returns something other than a string.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _process_chunks(std::vector<vexl_core::Chunk> chunks) override;

  // The chunk's previous (`is_prev`) or next chunk id, or `NULL_CHUNK_ID`.
  std::string_view _get_adjacent_chunk_id(const vexl_core::Chunk& chunk, bool is_prev = true) const;

 private:
  std::string prev_chunk_id_metadata_;
  std::string next_chunk_id_metadata_;
  Merger id_merger_func_;
  Merger content_merger_func_;
  ChunkMetadataMerger metadata_merger_;

  struct Run;
};

}  // namespace vexl_retrieval::chunk_processor
