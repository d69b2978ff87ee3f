#include "vexl_retrieval/chunk_processor/chunk_processor.hpp"

#include <algorithm>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::chunk_processor {

using vexl_core::awaitable;
using vexl_core::Chunk;

namespace {

void check_chunks(const std::vector<Chunk>& chunks) {
  // A chunk's metadata is a mapping; anything else is not a chunk that the
  // processors can read or rebuild.
  bool valid = std::all_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.metadata.is_object(); });
  if (!valid) throw RetrievalValueError("All items in the chunks list must be chunks. Remove the invalid items and retry.");
}

}  // namespace

awaitable<std::vector<Chunk>> BaseChunkProcessor::process_chunks(std::vector<Chunk> chunks) {
  check_chunks(chunks);
  co_return co_await vexl_core::main(_process_chunks(std::move(chunks)));
}

awaitable<std::vector<Chunk>> BaseChunkProcessor::_process_chunks(std::vector<Chunk> /*chunks*/) {
  throw RetrievalNotImplementedError();
  co_return std::vector<Chunk>{};
}

}  // namespace vexl_retrieval::chunk_processor
