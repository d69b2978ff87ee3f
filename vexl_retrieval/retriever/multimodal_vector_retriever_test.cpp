/*
 * Tests MultimodalVectorRetriever against a recording data store and a scripted embedding invoker.
 * The fixture scripts the invoker to return a one-element vector holding its count of recorded
 * calls. It scripts the store to answer each search with three chunks named after that vector: one
 * scored 0.9, one scored 0.1 and one unscored. The ids therefore show which embedding fed which
 * search. The tests cover store validation, the single, fused and batch paths, threshold
 * filtering, failure propagation, refused keywords, and text queries made through a
 * VectorRetriever reference.
 */
#include "vexl_retrieval/retriever/multimodal_vector_retriever.hpp"

#include <gtest/gtest.h>

#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using vexl_core::Chunk;
using vexl_core::Kwargs;
using vexl_datastore::CapabilityType;
using vexl_datastore::QueryOptions;
using vexl_datastore::RecordingDataStore;
using vexl_inference::Attachment;
using vexl_inference::AttachmentKind;
using vexl_inference::EMContent;
using vexl_inference::ScriptedEMInvoker;
using vexl_inference::Vector;

// Serves as an image query; the tests only compare it for equality.
const Attachment kImage{.data = "\x89PNG", .mime_type = "image/png", .filename = "cat.png"};

// Builds a store whose vector capability uses the given invoker; capabilities default to vector
// only, so a test can remove vector by passing another list.
std::shared_ptr<RecordingDataStore> store_with(std::shared_ptr<ScriptedEMInvoker> invoker,
                                               std::vector<CapabilityType> capabilities = {CapabilityType::VECTOR}) {
  return std::make_shared<RecordingDataStore>(std::move(capabilities), std::move(invoker));
}

TEST(MultimodalVectorRetriever, RefusesStoresThatCannotEmbedAttachments) {
  struct Case {
    std::string name;
    std::shared_ptr<RecordingDataStore> store;
  };
  // Covers three ways to fail: no invoker at all, an invoker with no attachment kinds, and an
  // image-capable invoker on a store that lacks the vector capability.
  const std::vector<Case> cases = {
      {"no invoker", store_with(nullptr)},
      {"text-only invoker", store_with(std::make_shared<ScriptedEMInvoker>())},
      {"no vector capability", store_with(std::make_shared<ScriptedEMInvoker>(std::set{AttachmentKind::IMAGE}),
                                          {CapabilityType::FULLTEXT})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The static check on its own must refuse every case with the multimodal message.
    try {
      MultimodalVectorRetriever::_validate_store(c.store);
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), NOT_MULTIMODAL_ERROR);
    }
    try {
      MultimodalVectorRetriever retriever(c.store);
      ADD_FAILURE() << "constructed";
    } catch (const RetrievalValueError& e) {
      // The vector retriever's own check comes first.
      if (c.name == "no vector capability") {
        EXPECT_NE(e.message().find("must have vector capability registered"), std::string::npos);
      } else {
        EXPECT_EQ(e.message(), NOT_MULTIMODAL_ERROR);
      }
    }
  }
  // A null store is a type error, not a value error.
  EXPECT_THROW(MultimodalVectorRetriever(nullptr), RetrievalTypeError);
  // Any single attachment kind is enough, here audio rather than image.
  EXPECT_NO_THROW(MultimodalVectorRetriever(store_with(std::make_shared<ScriptedEMInvoker>(std::set{AttachmentKind::AUDIO}))));
}

class Multimodal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call is recorded before this runs, so the first embedding is {1}, the second {2}, and so
    // on.
    invoker->embed = [this](const EMContent&) { return Vector{static_cast<float>(invoker->calls.size())}; };
    // Ids come from the search vector; for example, vector {2} gives v2, v2-low and v2-unscored.
    store->answer = [](const vexl_datastore::RecordedSearch& search) {
      auto id = "v" + std::to_string(static_cast<int>(search.vector->at(0)));
      return std::vector<Chunk>{Chunk{.id = id, .score = 0.9}, Chunk{.id = id + "-low", .score = 0.1},
                                Chunk{.id = id + "-unscored"}};
    };
  }

  std::shared_ptr<ScriptedEMInvoker> invoker = std::make_shared<ScriptedEMInvoker>(std::set{AttachmentKind::IMAGE});
  std::shared_ptr<RecordingDataStore> store = store_with(invoker);
  // Declared after the invoker and store so that both are already initialised when it is
  // constructed, since members initialise in declaration order.
  MultimodalVectorRetriever retriever{store};
};

TEST_F(Multimodal, EmbedsOneQueryOnceThenSearchesByItsVector) {
  // `top_k` 5 should become limit 5, and the unknown keyword nprobe should pass through to the
  // store unchanged.
  auto result = vexl_testing::run(retriever.retrieve(kImage, {.top_k = 5, .extra = {{"nprobe", 8}}}));
  ASSERT_EQ(invoker->calls.size(), 1U);
  ASSERT_EQ(invoker->calls[0].size(), 1U);
  EXPECT_EQ(invoker->calls[0][0], EMContent(kImage));
  ASSERT_EQ(store->searches.size(), 1U);
  const auto& search = store->searches[0];
  EXPECT_EQ(search.operation, "retrieve_by_vector");
  // Only one embedding has been made so far, hence vector {1}.
  EXPECT_EQ(search.vector, (Vector{1}));
  EXPECT_EQ(search.options, (QueryOptions{.limit = 5}));
  EXPECT_FALSE(search.filters.has_value());
  EXPECT_EQ(search.kwargs, (Kwargs{{"nprobe", 8}}));
  EXPECT_EQ(result.size(), 3U);  // no threshold: the store's list as it is
}

TEST_F(Multimodal, EmbedsAFusedQueryAsOneContent) {
  auto fused = EMContent::fused({std::string("a cat on a mat"), kImage});
  vexl_testing::run(retriever.retrieve(fused));
  ASSERT_EQ(invoker->calls.size(), 1U);
  EXPECT_EQ(invoker->calls[0].at(0), fused);
  ASSERT_EQ(store->searches.size(), 1U);
  // No `top_k` was given, so no query options reach the store.
  EXPECT_FALSE(store->searches[0].options.has_value());
}

TEST_F(Multimodal, KeepsChunksAtOrAboveTheThreshold) {
  // Threshold 0.1 keeps 0.9 and 0.1, since the bound is inclusive, and drops the unscored chunk.
  auto result = vexl_testing::run(retriever.retrieve("text", {.threshold = 0.1}));
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].id, "v1");
  EXPECT_EQ(result[1].id, "v1-low");
}

TEST_F(Multimodal, AnswersABatchInInputOrderAndAnEmptyOneWithoutCalls) {
  // An empty batch touches neither the invoker nor the store.
  EXPECT_TRUE(vexl_testing::run(retriever.retrieve(std::vector<EMContent>{})).empty());
  EXPECT_TRUE(invoker->calls.empty());
  EXPECT_TRUE(store->searches.empty());
  // Threshold 0.5 keeps only the 0.9 chunk of each list, so each result holds exactly one id.
  auto results = vexl_testing::run(
      retriever.retrieve(std::vector<EMContent>{"first", kImage, "third"}, {.threshold = 0.5, .extra = {{"k", 1}}}));
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(invoker->calls.size(), 3U);
  ASSERT_EQ(store->searches.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(results[i].size(), 1U);
    // Each query's list comes from the search made with its own vector.
    EXPECT_EQ(results[i][0].id, "v" + std::to_string(static_cast<int>(store->searches[i].vector->at(0))));
    EXPECT_EQ(store->searches[i].kwargs, (Kwargs{{"k", 1}}));
  }
  // Each invoker call records one content, matching the input positions.
  EXPECT_EQ(invoker->calls[0].at(0), EMContent("first"));
  EXPECT_EQ(invoker->calls[1].at(0), EMContent(kImage));
  EXPECT_EQ(invoker->calls[2].at(0), EMContent("third"));
}

TEST_F(Multimodal, MakesNoSearchWhenTheEmbeddingFails) {
  // The invoker is scripted to throw; the error must reach the caller unchanged.
  invoker->failure = std::make_exception_ptr(vexl_inference::InvokerRuntimeError("model down"));
  try {
    vexl_testing::run(retriever.retrieve(kImage));
    FAIL();
  } catch (const vexl_inference::InvokerRuntimeError& e) {
    EXPECT_EQ(e.message(), "model down");
  }
  // The search step is never reached after a failed embedding.
  EXPECT_TRUE(store->searches.empty());
}

TEST_F(Multimodal, RefusesAKeywordItSetsItselfBeforeEmbedding) {
  // Three names the retriever sets on the store itself, plus one retrieve option; each must be
  // refused.
  for (const auto* name : {"vector", "filters", "options", "top_k"}) {
    EXPECT_THROW(vexl_testing::run(retriever.retrieve("q", {.extra = {{name, 1}}})), RetrievalTypeError) << name;
  }
  // The refusal happens before the invoker runs.
  EXPECT_TRUE(invoker->calls.empty());
  EXPECT_TRUE(store->searches.empty());
}

TEST_F(Multimodal, EmbedsATextQueryReachedThroughTheVectorRetriever) {
  // A call through the base type dispatches to the optional-string override.
  VectorRetriever& as_vector = retriever;
  vexl_testing::run(as_vector.retrieve("plain text", {.query_filter = vexl_datastore::in_("lang", {"en"})}));
  ASSERT_EQ(invoker->calls.size(), 1U);
  EXPECT_EQ(invoker->calls[0].at(0), EMContent("plain text"));
  ASSERT_EQ(store->searches.size(), 1U);
  EXPECT_EQ(store->searches[0].operation, "retrieve_by_vector");
  // The query filter is forwarded as the store's filters.
  EXPECT_TRUE(store->searches[0].filters.has_value());
  // No query at all is an empty content, which the invoker refuses.
  EXPECT_THROW(vexl_testing::run(as_vector.retrieve(std::nullopt)), vexl_inference::InvokerValueError);
}

}  // namespace
}  // namespace vexl_retrieval::retriever
