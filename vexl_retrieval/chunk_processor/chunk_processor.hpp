#pragma once
// The chunk-processor contract.
//
// `process_chunks` checks the chunks and hands them to the concrete class's
// `_process_chunks`, which returns the cleaned-up list. The chunks are taken
// by value: a processor never changes the caller's chunks.

#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/component.hpp"

namespace vexl_retrieval::chunk_processor {

class BaseChunkProcessor : public vexl_core::Component {
 public:
  ~BaseChunkProcessor() override = default;

  // Raises `RetrievalValueError`, before any processing, when a chunk's
  // metadata is not a JSON object.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> process_chunks(std::vector<vexl_core::Chunk> chunks);

 protected:
  BaseChunkProcessor() = default;

  // Every concrete processor overrides it; the base body, reached only by an
  // explicit call, raises `RetrievalNotImplementedError`.
  virtual vexl_core::awaitable<std::vector<vexl_core::Chunk>> _process_chunks(
      std::vector<vexl_core::Chunk> chunks) = 0;
};

}  // namespace vexl_retrieval::chunk_processor
