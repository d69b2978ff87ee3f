/*
 * Tests how a chunk reads media entries from its metadata: order and type filtering, skipping of
 * malformed entries, empty results when there is no list, and that an entry written from a Media
 * reads back equal.
 */
#include "vexl_core/media.hpp"

#include <gtest/gtest.h>

#include "vexl_core/chunk.hpp"

namespace vexl_core {
namespace {

// Puts entries under the media key as given, even when they are not a list.
Chunk chunk_with_media(nlohmann::ordered_json entries) {
  Chunk chunk{.id = "c1", .content = "text"};
  chunk.metadata[std::string(MEDIA_METADATA_KEY)] = std::move(entries);
  return chunk;
}

TEST(ChunkMediaMetadata, ReadsEntriesInOrderAndFiltersByKind) {
  const Chunk chunk = chunk_with_media(nlohmann::ordered_json::parse(R"([
    {"type": "image", "source": "https://example.test/a.png", "mime_type": "image/png", "caption": "A"},
    {"type": "audio", "source": "clip.mp3"},
    {"type": "image", "source": "data:image/gif;base64,R0lG"}
  ])"));
  const auto all = chunk.get_media_metadata();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].type, MediaType::IMAGE);
  EXPECT_EQ(all[0].mime_type, "image/png");
  // Keys beyond type, source and mime_type land in metadata.
  EXPECT_EQ(all[0].metadata, nlohmann::ordered_json({{"caption", "A"}}));
  EXPECT_EQ(all[1].source, "clip.mp3");
  EXPECT_EQ(all[1].mime_type, std::nullopt);

  const auto images = chunk.get_media_metadata(MediaType::IMAGE);
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[0].source, "https://example.test/a.png");
  EXPECT_EQ(images[1].source, "data:image/gif;base64,R0lG");
  EXPECT_TRUE(chunk.get_media_metadata(MediaType::VIDEO).empty());
}

TEST(ChunkMediaMetadata, SkipsMalformedEntriesWithoutHidingOthers) {
  // Each entry fails one check: not an object, no type, a type in the wrong case, an unknown type,
  // no source, a non-string source, a non-string mime_type.
  const Chunk chunk = chunk_with_media(nlohmann::ordered_json::parse(R"([
    "not an object", 42, null,
    {"source": "no-type.png"},
    {"type": "IMAGE", "source": "upper-case-type.png"},
    {"type": "hologram", "source": "unknown-type"},
    {"type": "image"},
    {"type": "image", "source": 7},
    {"type": "image", "source": "bad-mime.png", "mime_type": 3},
    {"type": "video", "source": "ok.mp4", "mime_type": null}
  ])"));
  const auto all = chunk.get_media_metadata();
  // Only the video entry survives, as its null mime_type counts as absent.
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].source, "ok.mp4");
}

TEST(ChunkMediaMetadata, NoMediaIsAnEmptyList) {
  EXPECT_TRUE(Chunk{.id = "c"}.get_media_metadata().empty());
  EXPECT_TRUE(chunk_with_media("not a list").get_media_metadata().empty());
  Chunk odd{.id = "c"};
  odd.metadata = nlohmann::ordered_json::array();  // metadata that is not an object
  // Even with a type filter, this gives an empty list rather than an error.
  EXPECT_TRUE(odd.get_media_metadata(MediaType::IMAGE).empty());
}

TEST(ChunkMediaMetadata, EntriesWrittenFromMediaReadBackEqual) {
  const Media media{.type = MediaType::DOCUMENT,
                    .source = "/docs/report.pdf",
                    .mime_type = "application/pdf",
                    .metadata = {{"page", 3}}};
  const Chunk chunk = chunk_with_media(nlohmann::ordered_json::array({to_metadata_entry(media)}));
  EXPECT_EQ(chunk.get_media_metadata(), std::vector<Media>{media});
  for (auto type : {MediaType::IMAGE, MediaType::AUDIO, MediaType::VIDEO, MediaType::DOCUMENT}) {
    // Each type's name parses back to the same type.
    EXPECT_EQ(media_type_from_string(to_string(type)), type);
  }
  // Names are case-sensitive.
  EXPECT_EQ(media_type_from_string("Image"), std::nullopt);
}

}  // namespace
}  // namespace vexl_core
