/*
 * Tests of the chunk retriever base. They check threshold filtering and `top_k` handling through a
 * subclass that exposes the protected helpers. They also check that the vector, hybrid and
 * fulltext retrievers refuse null stores and stores lacking their capability, with exact messages.
 */
#include "vexl_retrieval/retriever/datastore_chunk_retriever.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using vexl_core::Chunk;
using vexl_datastore::CapabilityType;
using vexl_datastore::RecordingDataStore;

// Makes the protected helpers public and inherits the constructor. It adds no search, so
// `retrieve` reaches the base's unimplemented path.
class Exposed : public DatastoreChunkRetriever {
 public:
  using DatastoreChunkRetriever::_apply_threshold_filter;
  using DatastoreChunkRetriever::_create_query_options;
  using DatastoreChunkRetriever::DatastoreChunkRetriever;
};

// Ids are the positions as strings, so filtered results can be compared by index.
std::vector<Chunk> scored(std::vector<std::optional<double>> scores) {
  std::vector<Chunk> out;
  for (std::size_t i = 0; i < scores.size(); ++i) out.push_back(Chunk{.id = std::to_string(i), .score = scores[i]});
  return out;
}

using vexl_testing::ids;

TEST(DatastoreChunkRetriever, ThresholdIsTestedAgainstNotGivenNotAgainstZero) {
  Exposed retriever(std::make_shared<RecordingDataStore>());
  auto input = scored({0.0, std::nullopt, -0.1, 0.5, 0.5, 0.7});
  // Without a threshold even the unscored chunk comes back.
  EXPECT_EQ(retriever._apply_threshold_filter(input, std::nullopt), input);
  // At threshold 0.0 the zero score passes, while the unscored chunk and -0.1 are dropped.
  EXPECT_EQ(ids(retriever._apply_threshold_filter(input, 0.0)), (std::vector<std::string>{"0", "3", "4", "5"}));
  // A score equal to the threshold passes; order and repetitions are kept.
  EXPECT_EQ(ids(retriever._apply_threshold_filter(input, 0.5)), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(retriever._apply_threshold_filter({}, 0.5).empty());
}

TEST(DatastoreChunkRetriever, TopKOfZeroStillSetsALimit) {
  Exposed retriever(std::make_shared<RecordingDataStore>());
  EXPECT_FALSE(retriever._create_query_options(std::nullopt).has_value());
  // A `top_k` of 0 still yields a limit, unlike an absent `top_k`.
  EXPECT_EQ(retriever._create_query_options(0), (vexl_datastore::QueryOptions{.limit = 0}));
  EXPECT_EQ(retriever._create_query_options(7), (vexl_datastore::QueryOptions{.limit = 7}));
}

TEST(DatastoreChunkRetriever, WithoutASearchAnswersNotImplemented) {
  Exposed retriever(std::make_shared<RecordingDataStore>());
  // The base declares no search of its own, so retrieving fails as not implemented.
  EXPECT_THROW(vexl_testing::run(retriever.retrieve("q")), RetrievalNotImplementedError);
}

TEST(DataStoreRetrievers, RefuseAStoreTheyCannotSearch) {
  using Make = std::function<void(std::shared_ptr<vexl_datastore::BaseDataStore>)>;
  struct Case {
    std::string name;
    Make make;
    CapabilityType needs;
  };
  const std::vector<Case> cases = {
      {"vector", [](auto s) { VectorRetriever r(std::move(s)); }, CapabilityType::VECTOR},
      {"hybrid", [](auto s) { HybridRetriever r(std::move(s)); }, CapabilityType::HYBRID},
      {"fulltext", [](auto s) { FulltextRetriever r(std::move(s)); }, CapabilityType::FULLTEXT},
      {"base", [](auto s) { Exposed r(std::move(s)); }, CapabilityType::VECTOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Every retriever, the base included, rejects a null store with the same message from the
      // base constructor.
      c.make(nullptr);
      ADD_FAILURE() << "a null store was accepted";
    } catch (const RetrievalTypeError& e) {
      EXPECT_EQ(e.message(), "The data store is invalid. Pass a valid data store and retry.");
    }
    // The base checks no capability, so it has no refusal case.
    if (c.name == "base") continue;
    // Every capability but the one needed, in an order that shows in the message.
    std::vector<CapabilityType> others;
    for (auto t : {CapabilityType::HYBRID, CapabilityType::FULLTEXT, CapabilityType::VECTOR}) {
      if (t != c.needs) others.push_back(t);
    }
    // The store registers the two other capabilities, so the message must list both.
    auto store = std::make_shared<RecordingDataStore>(others);
    try {
      c.make(store);
      ADD_FAILURE() << "a store without the capability was accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), "`data_store` must have " + c.name +
                                 " capability registered. Registered capabilities: " +
                                 store->registered_capabilities().to_string() +
                                 ". Use a data store that supports the required capability and retry.");
    }
    // A store with only the needed capability is enough.
    EXPECT_NO_THROW(c.make(std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{c.needs})));
  }
}

TEST(DataStoreRetrievers, CapabilityMessageShowsTheRegisteredList) {
  try {
    // Pins the registered-capability list format exactly.
    VectorRetriever r(std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT}));
    FAIL();
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(e.message(),
              "`data_store` must have vector capability registered. Registered capabilities: "
              "[<CapabilityType.FULLTEXT: 'fulltext'>]. Use a data store that supports the required capability and "
              "retry.");
  }
}

}  // namespace
}  // namespace vexl_retrieval::retriever
