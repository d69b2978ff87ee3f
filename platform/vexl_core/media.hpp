#pragma once
// Media attached to a chunk (images, audio, video, documents).
//
// A chunk keeps its media in `metadata["media"]` (MEDIA_METADATA_KEY): a list
// of objects, each with
//   "type"       one of "image", "audio", "video", "document"   (required)
//   "source"     URL, file path or data URI of the media         (required)
//   "mime_type"  e.g. "image/png"                                (optional)
// and any further keys, which are kept in `Media::metadata`.
// `Chunk::get_media_metadata` reads that list in order and skips entries that
// do not have this shape, so a malformed entry never hides the others.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexl_core {

enum class MediaType { IMAGE, AUDIO, VIDEO, DOCUMENT };

inline constexpr std::string_view MEDIA_METADATA_KEY = "media";

// "image", "audio", "video" or "document".
std::string_view to_string(MediaType type) noexcept;
// The type named by `name`, or nothing for any other text (case-sensitive).
std::optional<MediaType> media_type_from_string(std::string_view name) noexcept;

struct Media {
  MediaType type = MediaType::IMAGE;
  std::string source = {};
  std::optional<std::string> mime_type = {};
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();  // the entry's other keys

  friend bool operator==(const Media&, const Media&) = default;
};

// The metadata entry for `media`, in the layout above.
nlohmann::ordered_json to_metadata_entry(const Media& media);
// The media of one metadata entry, or nothing when the entry is malformed.
std::optional<Media> media_from_metadata_entry(const nlohmann::ordered_json& entry);

}  // namespace vexl_core
