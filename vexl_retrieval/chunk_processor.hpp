#pragma once
// The chunk processors and the mergers they are built from. A processor of
// your own derives from `BaseChunkProcessor` in chunk_processor/chunk_processor.hpp.

#include "vexl_retrieval/chunk_processor/chunk_metadata_merger.hpp"
#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "vexl_retrieval/chunk_processor/mergers.hpp"
#include "vexl_retrieval/chunk_processor/merging_chunk_processor.hpp"
