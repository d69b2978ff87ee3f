/*
 * Tests the deprecated media accessors. A recording type that meets `HasMediaMetadata` shows which
 * media kind each call passes and that the warning is logged before the chunk is read. A real
 * `Chunk` checks the results end to end.
 */
#include "vexl_retrieval/schema/media_utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vexl_core/logging.hpp"
#include "vexl_retrieval/schema.hpp"

namespace vexl_retrieval::schema {
namespace {

using vexl_core::LogCapture;
using vexl_core::LogLevel;
using vexl_core::Media;
using vexl_core::MediaType;

// Must match the text logged in media_utils.cpp word for word.
constexpr const char* kMediaWarning =
    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vexl_core.schema.chunk instead.";
constexpr const char* kImageWarning =
    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vexl_core.schema.chunk instead with media_type=MediaType.IMAGE.";

// A chunk stand-in that records what it was asked, how many warnings had
// been logged by then, and can fail.
struct RecordingChunk {
  // Must be set before any accessor call, because `get_media_metadata` reads through it.
  const LogCapture* capture = nullptr;
  bool fail = false;
  mutable std::vector<std::optional<MediaType>> asked = {};
  mutable std::vector<std::size_t> warnings_before = {};
  std::vector<Media> answer = {};

  std::vector<Media> get_media_metadata(std::optional<MediaType> type) const {
    asked.push_back(type);
    // Counts the warnings at the moment the chunk is asked; a count of 1 on the first call proves
    // the warning came first.
    warnings_before.push_back(capture->records(LogLevel::warning).size());
    if (fail) throw std::runtime_error("chunk failed");
    return answer;
  }
};

// An ASSERT failure here returns only from this helper, not from the calling test.
void expect_warnings(const LogCapture& capture, const char* text, std::size_t count) {
  const auto records = capture.records(LogLevel::warning);
  ASSERT_EQ(records.size(), count);
  for (const auto& r : records) {
    EXPECT_EQ(r.logger, "vexl_retrieval.schema.media_utils");
    EXPECT_EQ(r.message, text);
  }
}

TEST(DeprecatedMediaAccessors, PassTheKindThroughAndReturnTheChunksAnswer) {
  LogCapture capture;
  RecordingChunk chunk{.capture = &capture, .answer = {Media{.type = MediaType::AUDIO, .source = "a.mp3"}}};
  EXPECT_EQ(get_media_metadata(chunk), chunk.answer);
  EXPECT_EQ(get_media_metadata(chunk, MediaType::VIDEO), chunk.answer);
  EXPECT_EQ(get_image_metadata(chunk), chunk.answer);
  // No kind is passed by default, an explicit kind is passed as given, and the image accessor
  // always asks for IMAGE.
  EXPECT_EQ(chunk.asked, (std::vector<std::optional<MediaType>>{std::nullopt, MediaType::VIDEO, MediaType::IMAGE}));
}

TEST(DeprecatedMediaAccessors, WarnOnEveryCallBeforeTouchingTheChunk) {
  {
    LogCapture capture;
    RecordingChunk chunk{.capture = &capture};
    (void)get_media_metadata(chunk);
    (void)get_media_metadata(chunk);
    expect_warnings(capture, kMediaWarning, 2);
    // Each call had already logged its own warning when the chunk was read: 1, then 2.
    EXPECT_EQ(chunk.warnings_before, (std::vector<std::size_t>{1, 2}));
  }
  {
    LogCapture capture;
    RecordingChunk chunk{.capture = &capture};
    (void)get_image_metadata(chunk);
    (void)get_image_metadata(chunk);
    expect_warnings(capture, kImageWarning, 2);
    EXPECT_EQ(chunk.warnings_before, (std::vector<std::size_t>{1, 2}));
  }
}

TEST(DeprecatedMediaAccessors, ChunkFailuresPassThroughAfterTheWarning) {
  LogCapture capture;
  RecordingChunk chunk{.capture = &capture, .fail = true};
  EXPECT_THROW((void)get_media_metadata(chunk, MediaType::IMAGE), std::runtime_error);
  EXPECT_THROW((void)get_image_metadata(chunk), std::runtime_error);
  // Both calls logged before failing, so there are 2 warnings despite the thrown errors.
  EXPECT_EQ(capture.records(LogLevel::warning).size(), 2U);
}

TEST(DeprecatedMediaAccessors, ReadRealChunks) {
  LogCapture capture;
  vexl_core::Chunk chunk{.id = "c", .content = "x"};
  // Two media entries, one image and one video, so the image filter must return only "a.png".
  chunk.metadata["media"] = nlohmann::ordered_json::parse(
      R"([{"type": "image", "source": "a.png"}, {"type": "video", "source": "b.mp4"}])");
  EXPECT_EQ(get_media_metadata(chunk), chunk.get_media_metadata());
  EXPECT_EQ(get_media_metadata(chunk, MediaType::VIDEO), chunk.get_media_metadata(MediaType::VIDEO));
  const auto images = get_image_metadata(chunk);
  ASSERT_EQ(images.size(), 1U);
  EXPECT_EQ(images[0].source, "a.png");
  // One warning per accessor call, three calls in all.
  EXPECT_EQ(capture.records(LogLevel::warning).size(), 3U);
}

}  // namespace
}  // namespace vexl_retrieval::schema
