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

// How a chunk is rendered as text for a prompt: every "{name}" in the
// template whose name is listed in `fields` becomes that field's text ("id",
// "content", "metadata" as JSON, "score" as a number or nothing). Other
// braces stay as they are, and inserted text is never expanded again.
struct ContextConfig {
  std::vector<std::string> fields = {"content"};
  // `template` in other languages; a keyword here.
  std::string template_ = "{content}";
};

struct Chunk {
  std::string id = {};
  std::string content = {};
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::optional<double> score = {};

  // The media listed in metadata (layout in media.hpp), of one kind or of
  // every kind when `media_type` is empty.
  std::vector<Media> get_media_metadata(std::optional<MediaType> media_type = std::nullopt) const;

  // Raises `ValueError` for a field that a chunk does not have.
  std::string to_context(const ContextConfig& config = {}) const;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

void to_json(nlohmann::ordered_json& j, const Chunk& chunk);
void from_json(const nlohmann::ordered_json& j, Chunk& chunk);

}  // namespace vexl_core
