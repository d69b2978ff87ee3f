#include "vexl_retrieval/reranker/reorder.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"

namespace vexl_retrieval::reranker {

namespace {

// Long values are cut so a broken reply cannot flood a message.
std::string shown(const nlohmann::ordered_json& value) {
  auto text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::size_t index_of(const nlohmann::ordered_json& result, std::size_t position, std::size_t count) {
  if (!result.is_object() || !result.contains("index")) {
    throw vexl_core::KeyError(fmt::format(
        "Result {} of the rerank reply has no \"index\". Check the rerank service and retry.", position));
  }
  const auto& index = result["index"];
  if (index.is_number_unsigned() && index.get<std::uint64_t>() < count) return index.get<std::size_t>();
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(index.get<std::int64_t>()) < count) {
    return index.get<std::size_t>();
  }
  throw vexl_core::IndexError(fmt::format(
      "Result {} of the rerank reply has the index {}, which is not a position among {} chunks. Check the rerank "
      "service and retry.",
      position, shown(index), count));
}

}  // namespace

std::vector<vexl_core::Chunk> reorder_by_index(std::vector<vexl_core::Chunk> chunks,
                                               const nlohmann::ordered_json& results) {
  if (!results.is_array()) {
    throw vexl_core::TypeError(fmt::format(
        "The results of the rerank reply must be a list, not {}. Check the rerank service and retry.",
        shown(results)));
  }
  // All indexes are checked before any chunk moves, so a bad reply leaves
  // nothing half-done. `last_use` lets every chunk move at its last mention
  // and be copied only for the mentions before.
  std::vector<std::size_t> order;
  order.reserve(results.size());
  std::vector<std::size_t> last_use(chunks.size(), 0);
  for (std::size_t position = 0; position < results.size(); ++position) {
    order.push_back(index_of(results[position], position, chunks.size()));
    last_use[order.back()] = position;
  }
  std::vector<vexl_core::Chunk> out;
  out.reserve(order.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    auto& chunk = chunks[order[position]];
    if (last_use[order[position]] == position) {
      out.push_back(std::move(chunk));
    } else {
      out.push_back(chunk);
    }
  }
  return out;
}

}  // namespace vexl_retrieval::reranker
