/*
 * Tests the BaseChunkProcessor contract with RecordingProcessor, a subclass whose hook records
 * each list it receives and returns that list reversed. This shows whether the hook ran, what it
 * saw, and that its result is passed back. Setting call_base routes the hook to the base
 * implementation to test its error.
 */
#include "vexl_retrieval/chunk_processor/chunk_processor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::chunk_processor {
namespace {

using vexl_core::awaitable;
using vexl_core::Chunk;

// Records what its hook received and returns it reversed; can call the base
// hook on request.
class RecordingProcessor : public BaseChunkProcessor {
 public:
  // One entry per hook call; it stays empty when the check rejects the input.
  std::vector<std::vector<Chunk>> received;
  bool call_base = false;

 protected:
  awaitable<std::vector<Chunk>> _process_chunks(std::vector<Chunk> chunks) override {
    // Forwards to the base hook, which throws RetrievalNotImplementedError.
    if (call_base) co_return co_await BaseChunkProcessor::_process_chunks(chunks);
    received.push_back(chunks);
    // The reversal makes the result differ from the input, showing that process_chunks returns the
    // hook's output and not its argument.
    co_return std::vector<Chunk>(chunks.rbegin(), chunks.rend());
  }
};

TEST(BaseChunkProcessor, HandsTheChunksToTheHookAndReturnsItsResult) {
  RecordingProcessor processor;
  std::vector<Chunk> chunks{{.id = "a", .content = "x"}, {.id = "b", .content = "y", .score = 0.5}};
  auto result = vexl_testing::run(processor.process_chunks(chunks));
  ASSERT_EQ(processor.received.size(), 1U);
  EXPECT_EQ(processor.received[0], chunks);
  EXPECT_EQ(result, (std::vector<Chunk>{chunks[1], chunks[0]}));
}

TEST(BaseChunkProcessor, EmptyListReachesTheHook) {
  RecordingProcessor processor;
  EXPECT_TRUE(vexl_testing::run(processor.process_chunks({})).empty());
  // The empty list passes the check, and the hook still runs once.
  EXPECT_EQ(processor.received.size(), 1U);
}

TEST(BaseChunkProcessor, RejectsAChunkWhoseMetadataIsNotAMappingBeforeTheHookRuns) {
  // null, a string and an array are each rejected; only a JSON object counts as metadata.
  for (const auto& bad : {nlohmann::ordered_json(nullptr), nlohmann::ordered_json("text"),
                          nlohmann::ordered_json::array({1})}) {
    RecordingProcessor processor;
    // The first chunk keeps its default metadata, which passes; only the second is bad, and the
    // hook sees neither chunk.
    std::vector<Chunk> chunks{{.id = "a"}, {.id = "b", .metadata = bad}};
    try {
      vexl_testing::run(processor.process_chunks(chunks));
      FAIL() << "no error for metadata " << bad.dump();
    } catch (const RetrievalValueError& e) {
      EXPECT_STREQ(e.what(), "All items in the chunks list must be chunks. Remove the invalid items and retry.");
    }
    EXPECT_TRUE(processor.received.empty());
  }
}

TEST(BaseChunkProcessor, BaseHookRaisesNotImplementedWithTheDefaultMessage) {
  RecordingProcessor processor;
  processor.call_base = true;
  try {
    vexl_testing::run(processor.process_chunks({}));
    FAIL();
  } catch (const RetrievalNotImplementedError& e) {
    EXPECT_EQ(std::string_view(e.what()), RetrievalNotImplementedError::default_message);
  }
}

}  // namespace
}  // namespace vexl_retrieval::chunk_processor
