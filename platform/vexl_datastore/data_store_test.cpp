#include "vexl_datastore/data_store.hpp"

#include <gtest/gtest.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

TEST(RegisteredCapabilities, PrintAsTheListOfTheirMembersInRegistrationOrder) {
  RecordingDataStore store({CapabilityType::FULLTEXT, CapabilityType::VECTOR});
  EXPECT_EQ(store.registered_capabilities().to_string(),
            "[<CapabilityType.FULLTEXT: 'fulltext'>, <CapabilityType.VECTOR: 'vector'>]");
  EXPECT_TRUE(store.registered_capabilities().contains(CapabilityType::VECTOR));
  EXPECT_FALSE(store.registered_capabilities().contains(CapabilityType::HYBRID));
  EXPECT_EQ(RecordingDataStore(std::vector<CapabilityType>{}).registered_capabilities().to_string(), "[]");
}

TEST(BaseDataStore, ReportsAnUnregisteredCapabilityAsNotSupported) {
  RecordingDataStore store({CapabilityType::VECTOR});
  try {
    store.hybrid();
    FAIL();
  } catch (const NotSupportedException& e) {
    EXPECT_EQ(e.message(), "Hybrid search is not supported by RecordingDataStore. Use a data store that supports it "
                           "and retry.");
    EXPECT_EQ(e.feature(), "Hybrid search");
  }
  EXPECT_THROW(store.fulltext(), vexl_core::NotImplementedError);
}

TEST(RecordingDataStore, RecordsEachSearchAndFailsWhenScripted) {
  RecordingDataStore store;
  auto result = vexl_testing::run(store.fulltext().retrieve(std::nullopt, in_("k", {1}), QueryOptions{.limit = 2},
                                                            {{"strategy", "bm25"}}));
  ASSERT_EQ(store.searches.size(), 1U);
  const auto& search = store.searches[0];
  EXPECT_EQ(search.capability, CapabilityType::FULLTEXT);
  EXPECT_FALSE(search.query.has_value());
  EXPECT_EQ(search.options, (QueryOptions{.limit = 2}));
  EXPECT_EQ(search.kwargs, (vexl_core::Kwargs{{"strategy", "bm25"}}));
  EXPECT_EQ(result.at(0).id, "<none>");
  store.failure = std::make_exception_ptr(DataStoreValueError("down"));
  EXPECT_THROW(vexl_testing::run(store.vector().retrieve_by_vector({1}, std::nullopt, std::nullopt)),
               DataStoreValueError);
  EXPECT_EQ(store.searches.back().operation, "retrieve_by_vector");
}

}  // namespace
}  // namespace vexl_datastore
