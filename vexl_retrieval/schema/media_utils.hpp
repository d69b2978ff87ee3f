#pragma once
// Deprecated accessors for the media of a chunk, kept for older callers.
// Use `Chunk::get_media_metadata` instead. Every call logs a deprecation
// warning on the logger "vexl_retrieval.schema.media_utils" before it reads
// the chunk, then returns exactly what the chunk returns. (No [[deprecated]]
// attribute: callers building with -Werror keep compiling until removal.)

#include <optional>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_core/media.hpp"

namespace vexl_retrieval::schema {

namespace detail {
void warn_get_media_metadata_deprecated();
void warn_get_image_metadata_deprecated();
}  // namespace detail

// Anything with the chunk's media operation; `vexl_core::Chunk` in practice.
template <class C>
concept HasMediaMetadata = requires(const C& chunk, std::optional<vexl_core::MediaType> type) {
  chunk.get_media_metadata(type);
};

template <HasMediaMetadata C = vexl_core::Chunk>
decltype(auto) get_media_metadata(const C& chunk,
                                   std::optional<vexl_core::MediaType> media_type = std::nullopt) {
  detail::warn_get_media_metadata_deprecated();
  return chunk.get_media_metadata(media_type);
}

template <HasMediaMetadata C = vexl_core::Chunk>
decltype(auto) get_image_metadata(const C& chunk) {
  detail::warn_get_image_metadata_deprecated();
  return chunk.get_media_metadata(vexl_core::MediaType::IMAGE);
}

}  // namespace vexl_retrieval::schema
