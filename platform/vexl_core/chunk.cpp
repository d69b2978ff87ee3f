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

}  // namespace vexl_core
