#pragma once
// Putting chunks in the order of a rerank service's reply.
//
// Services answer with a list of results, best first, each naming a chunk by
// its zero-based "index" in the request. Only a JSON integer in [0, n) names
// a chunk: a negative, fractional, boolean or text index, or one past the
// end, raises a `vexl_core::IndexError`; a result that is not an object or has
// no "index" raises a `vexl_core::KeyError`; results that are not a list raise
// a `vexl_core::TypeError`. Chunks the reply does not name are left out; a
// chunk named twice is returned twice. Chunks are moved, not copied, unless
// named twice.

#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/chunk.hpp"

namespace vexl_retrieval::reranker {

std::vector<vexl_core::Chunk> reorder_by_index(std::vector<vexl_core::Chunk> chunks,
                                               const nlohmann::ordered_json& results);

}  // namespace vexl_retrieval::reranker
