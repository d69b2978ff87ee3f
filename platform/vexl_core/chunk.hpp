#pragma once
// The record that retrievers, rerankers and chunk processors exchange.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/media.hpp"

namespace vexl_core {

// Keyword arguments passed through to a lower layer: a JSON object, in the
// order the caller gave them.
using Kwargs = nlohmann::ordered_json;

struct Chunk {
  std::string id = {};
  std::string content = {};
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::optional<double> score = {};

  // The media listed in metadata (layout in media.hpp), of one kind or of
  // every kind when `media_type` is empty.
  std::vector<Media> get_media_metadata(std::optional<MediaType> media_type = std::nullopt) const;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

void to_json(nlohmann::ordered_json& j, const Chunk& chunk);
void from_json(const nlohmann::ordered_json& j, Chunk& chunk);

}  // namespace vexl_core
