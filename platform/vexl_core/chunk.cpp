#include "vexl_core/chunk.hpp"

namespace vexl_core {

void to_json(nlohmann::ordered_json& j, const Chunk& chunk) {
  j = nlohmann::ordered_json{{"id", chunk.id}, {"content", chunk.content}, {"metadata", chunk.metadata}};
  j["score"] = chunk.score ? nlohmann::ordered_json(*chunk.score) : nlohmann::ordered_json(nullptr);
}

void from_json(const nlohmann::ordered_json& j, Chunk& chunk) {
  chunk.id = j.at("id").get<std::string>();
  chunk.content = j.value("content", std::string());
  chunk.metadata = j.contains("metadata") && !j.at("metadata").is_null() ? j.at("metadata")
                                                                          : nlohmann::ordered_json::object();
  if (j.contains("score") && !j.at("score").is_null()) {
    chunk.score = j.at("score").get<double>();
  } else {
    chunk.score.reset();
  }
}

std::vector<Media> Chunk::get_media_metadata(std::optional<MediaType> media_type) const {
  std::vector<Media> out;
  if (!metadata.is_object()) return out;
  const auto entries = metadata.find(MEDIA_METADATA_KEY);
  if (entries == metadata.end() || !entries->is_array()) return out;
  for (const auto& entry : *entries) {
    auto media = media_from_metadata_entry(entry);
    if (media && (!media_type || media->type == *media_type)) out.push_back(std::move(*media));
  }
  return out;
}

}  // namespace vexl_core
