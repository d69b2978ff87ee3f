/*
 * Tests the capability bookkeeping of BaseDataStore and two test doubles, RecordingDataStore and
 * ScriptedSqlDataStore. It covers the printed capability order, the NotSupportedException for a
 * missing capability or missing SQL, and the recorded search and query arguments. It also covers
 * scripted failures and two delayed queries that overlap on one io_context.
 */
#include "vexl_datastore/data_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/recording_data_store.hpp"
#include "vexl_datastore/scripted_sql_data_store.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

TEST(RegisteredCapabilities, PrintAsTheListOfTheirMembersInRegistrationOrder) {
  // Registered as fulltext then vector, so the printed list must follow that order and not the
  // enum's order.
  RecordingDataStore store({CapabilityType::FULLTEXT, CapabilityType::VECTOR});
  EXPECT_EQ(store.registered_capabilities().to_string(),
            "[<CapabilityType.FULLTEXT: 'fulltext'>, <CapabilityType.VECTOR: 'vector'>]");
  EXPECT_TRUE(store.registered_capabilities().contains(CapabilityType::VECTOR));
  EXPECT_FALSE(store.registered_capabilities().contains(CapabilityType::HYBRID));
  // An empty list of kinds registers nothing and prints as brackets alone.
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
  // NotSupportedException also derives from vexl_core::NotImplementedError, so code that catches
  // only that base still sees a missing capability.
  EXPECT_THROW(store.fulltext(), vexl_core::NotImplementedError);
}

TEST(RecordingDataStore, RecordsEachSearchAndFailsWhenScripted) {
  RecordingDataStore store;
  // No query text, an in_ filter, a limit of 2 and one keyword; the checks below read each of them
  // back from the recorded search.
  auto result = vexl_testing::run(store.fulltext().retrieve(std::nullopt, in_("k", {1}), QueryOptions{.limit = 2},
                                                            {{"strategy", "bm25"}}));
  ASSERT_EQ(store.searches.size(), 1U);
  const auto& search = store.searches[0];
  EXPECT_EQ(search.capability, CapabilityType::FULLTEXT);
  EXPECT_FALSE(search.query.has_value());
  EXPECT_EQ(search.options, (QueryOptions{.limit = 2}));
  EXPECT_EQ(search.kwargs, (vexl_core::Kwargs{{"strategy", "bm25"}}));
  EXPECT_EQ(result.at(0).id, "<none>");
  // Once failure is set, later searches throw it, but they are still recorded, as the last check
  // shows.
  store.failure = std::make_exception_ptr(DataStoreValueError("down"));
  EXPECT_THROW(vexl_testing::run(store.vector().retrieve_by_vector({1}, std::nullopt, std::nullopt)),
               DataStoreValueError);
  EXPECT_EQ(store.searches.back().operation, "retrieve_by_vector");
}

TEST(BaseDataStore, ReportsSqlAsNotSupportedWhenAStoreHasNone) {
  RecordingDataStore store;
  try {
    // A store that keeps the base query gets the base's NotSupportedException, with its own class
    // name in the message.
    vexl_testing::run(store.query("SELECT 1", nullptr, std::nullopt));
    FAIL();
  } catch (const NotSupportedException& e) {
    EXPECT_EQ(e.message(),
              "SQL query is not supported by RecordingDataStore. Use a data store that supports it and retry.");
  }
}

TEST(ScriptedSqlDataStore, RecordsBothFormsAndAnswersWithTheStatement) {
  ScriptedSqlDataStore store;
  const nlohmann::ordered_json params = {{"id", 1}};
  // Called with params and max_rows, this is recorded with sql_only false. The one-argument call
  // below records sql_only true and null params.
  auto frame = vexl_testing::run(store.query("SELECT :id", params, 5));
  EXPECT_EQ(frame, (DataFrame{{"sql"}, {nlohmann::ordered_json::array({"SELECT :id"})}}));
  vexl_testing::run(store.query("SELECT 2"));
  ASSERT_EQ(store.calls.size(), 2U);
  EXPECT_EQ(store.calls[0].params, params);
  EXPECT_EQ(store.calls[0].max_rows, 5);
  EXPECT_FALSE(store.calls[0].sql_only);
  EXPECT_TRUE(store.calls[1].sql_only);
  EXPECT_TRUE(store.calls[1].params.is_null());
}

TEST(ScriptedSqlDataStore, FailsTheNextCallsWithTheChosenKindThenAnswers) {
  ScriptedSqlDataStore store;
  // Queued failures are used one per call in queue order: runtime, then type, then value. The
  // message argument is optional.
  store.fail_next(1, DataStoreErrorKind::RUNTIME, "budget");
  store.fail_next(1, DataStoreErrorKind::TYPE);
  store.fail_next(1, DataStoreErrorKind::VALUE);
  EXPECT_THROW(vexl_testing::run(store.query("a")), DataStoreRuntimeError);
  // Checked against the vexl_core bases, since each data-store error also derives from the
  // matching core error.
  EXPECT_THROW(vexl_testing::run(store.query("b", nullptr, std::nullopt)), vexl_core::TypeError);
  EXPECT_THROW(vexl_testing::run(store.query("c")), vexl_core::ValueError);
  // fail_if decides each call from its recorded query; returning null lets the call answer. All
  // five calls are recorded, the failed ones included.
  store.fail_if = [](const RecordedQuery& call) {
    return call.sql == "bad" ? make_data_store_error(DataStoreErrorKind::VALUE, "no such table") : nullptr;
  };
  EXPECT_THROW(vexl_testing::run(store.query("bad")), DataStoreValueError);
  EXPECT_EQ(vexl_testing::run(store.query("good")).rows.size(), 1U);
  EXPECT_EQ(store.calls.size(), 5U);
}

TEST(ScriptedSqlDataStore, DelayedCallsOverlapAndFailInCallOrder) {
  ScriptedSqlDataStore store;
  // "a" waits 30 ms and "b" 10 ms, so b ends first although a started first. The queued failure
  // goes to a, the first call made, not the first to finish.
  store.delay = [](const RecordedQuery& call) { return std::chrono::milliseconds(call.sql == "a" ? 30 : 10); };
  store.fail_next(1, DataStoreErrorKind::VALUE);
  boost::asio::io_context context;
  std::vector<std::string> ended;
  for (std::string sql : {"a", "b"}) {
    boost::asio::co_spawn(context, store.query(sql), [&ended, sql](std::exception_ptr error, DataFrame) {
      ended.push_back(sql + (error ? " failed" : " answered"));
    });
  }
  context.run();
  EXPECT_EQ(ended, (std::vector<std::string>{"b answered", "a failed"}));
  // Both calls were pending at the same time, and the counter returns to zero once both have
  // finished.
  EXPECT_EQ(store.max_in_flight, 2U);
  EXPECT_EQ(store.in_flight, 0U);
  EXPECT_EQ(store.finished, 2U);
}

}  // namespace
}  // namespace vexl_datastore
