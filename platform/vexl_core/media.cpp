/*
 * Converts media types to and from their names through one table, and media to and from a chunk's
 * metadata entry; reading checks each field's type and returns nothing rather than throwing on a
 * malformed entry.
 */
#include "vexl_core/media.hpp"

#include <array>
#include <utility>

namespace vexl_core {
namespace {

constexpr std::array<std::pair<MediaType, std::string_view>, 4> kNames{{
    {MediaType::IMAGE, "image"},
    {MediaType::AUDIO, "audio"},
    {MediaType::VIDEO, "video"},
    {MediaType::DOCUMENT, "document"},
}};

}  // namespace

std::string_view to_string(MediaType type) noexcept {
  for (const auto& [value, name] : kNames) {
    if (value == type) return name;
  }
  // Only a value outside the four enumerators reaches this.
  return "unknown";
}

std::optional<MediaType> media_type_from_string(std::string_view name) noexcept {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_metadata_entry(const Media& media) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["type"] = to_string(media.type);
  entry["source"] = media.source;
  if (media.mime_type) entry["mime_type"] = *media.mime_type;
  for (const auto& [key, value] : media.metadata.items()) {
    // Type, source and mime_type are written first, so a metadata key of the same name cannot
    // replace them.
    if (!entry.contains(key)) entry[key] = value;
  }
  return entry;
}

std::optional<Media> media_from_metadata_entry(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto type = entry.find("type");
  const auto source = entry.find("source");
  if (type == entry.end() || !type->is_string() || source == entry.end() || !source->is_string()) {
    return std::nullopt;
  }
  const auto kind = media_type_from_string(type->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  Media media{.type = *kind, .source = source->get<std::string>()};
  // A null mime_type counts as absent; any other non-string rejects the whole entry.
  if (const auto mime = entry.find("mime_type"); mime != entry.end() && !mime->is_null()) {
    if (!mime->is_string()) return std::nullopt;
    media.mime_type = mime->get<std::string>();
  }
  for (const auto& [key, value] : entry.items()) {
    // Every other key lands in metadata, which is what makes a written entry read back equal.
    if (key != "type" && key != "source" && key != "mime_type") media.metadata[key] = value;
  }
  return media;
}

}  // namespace vexl_core
