/*
 * Converts chunks to and from ordered JSON, pulls media entries out of their metadata, and renders
 * a chunk as prompt text. to_context first turns every listed field into text, so an unknown field
 * throws ValueError even when the template never names it. It then scans the template once,
 * replacing only known names; inserted text is copied as it is and never rescanned.
 */
#include "vexl_core/chunk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"

namespace vexl_core {

void to_json(nlohmann::ordered_json& j, const Chunk& chunk) {
  j = nlohmann::ordered_json{{"id", chunk.id}, {"content", chunk.content}, {"metadata", chunk.metadata}};
  // A missing score is written as JSON null rather than left out, and from_json turns null back
  // into an empty optional.
  j["score"] = chunk.score ? nlohmann::ordered_json(*chunk.score) : nlohmann::ordered_json(nullptr);
}

void from_json(const nlohmann::ordered_json& j, Chunk& chunk) {
  chunk.id = j.at("id").get<std::string>();
  chunk.content = j.value("content", std::string());
  // Absent or null metadata becomes an empty object; any other value, even one that is not an
  // object, is kept as given.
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
    // Entries for which media_from_metadata_entry gives nothing are skipped.
    if (media && (!media_type || media->type == *media_type)) out.push_back(std::move(*media));
  }
  return out;
}

namespace {

std::string field_text(const Chunk& chunk, std::string_view field) {
  if (field == "content") return chunk.content;
  if (field == "id") return chunk.id;
  if (field == "metadata") return chunk.metadata.dump();
  if (field == "score") return chunk.score ? nlohmann::ordered_json(*chunk.score).dump() : std::string();
  throw ValueError(fmt::format(
      "A chunk has no field '{}' to render. Use id, content, metadata or score in the context fields and retry.",
      field));
}

}  // namespace

std::string Chunk::to_context(const ContextConfig& config) const {
  std::vector<std::pair<std::string_view, std::string>> values;
  values.reserve(config.fields.size());
  for (const auto& field : config.fields) values.emplace_back(field, field_text(*this, field));

  const std::string_view pattern = config.template_;
  std::string out;
  out.reserve(pattern.size());
  std::size_t at = 0;
  while (at < pattern.size()) {
    const auto open = pattern.find('{', at);
    const auto close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
    // With no '{' left, or a '{' with no '}' after it, the loop stops and the rest is appended
    // unchanged; for "{id}{id" the trailing "{id" stays.
    if (close == std::string_view::npos) break;
    const auto name = pattern.substr(open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    if (value == values.end()) {
      // Unknown name: copy up to and including the '{' and resume just after it, so in "{ {id}"
      // the inner placeholder is still found.
      out.append(pattern.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(pattern.substr(at, open - at)).append(value->second);
    at = close + 1;
  }
  out.append(pattern.substr(at));
  return out;
}

}  // namespace vexl_core
