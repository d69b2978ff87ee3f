#pragma once
// Chunks made from their contents, and the ids of a result, for tests that
// check an order.

#include <string>
#include <vector>

#include "vexl_core/chunk.hpp"

namespace vexl_testing {

// Chunk i has id "c<i>" and the i-th content.
inline std::vector<vexl_core::Chunk> chunks_of(const std::vector<std::string>& contents) {
  std::vector<vexl_core::Chunk> out;
  out.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    out.push_back(vexl_core::Chunk{.id = "c" + std::to_string(i), .content = contents[i]});
  }
  return out;
}

inline std::vector<std::string> ids(const std::vector<vexl_core::Chunk>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const auto& chunk : chunks) out.push_back(chunk.id);
  return out;
}

}  // namespace vexl_testing
