/*
 * Checks DateTime::isoformat against cases read from a JSON file under VEXL_SOURCE_DIR, or under
 * the working directory when it is unset. Each case gives the seven date-time fields as an array,
 * an offset in microseconds or null, and the expected text.
 */
#include "vexl_datastore/graph_data_store/graphiti_data_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using vexl_datastore::graph_data_store::DateTime;

// Cases written by isoformat_cases.py with Python 3.11.
TEST(DateTime, IsoformatWritesWhatPythonWrites) {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") /
                   "platform/vexl_datastore/graph_data_store/isoformat_cases.json");
  ASSERT_TRUE(in) << "isoformat_cases.json not found";
  const auto cases = nlohmann::json::parse(in);
  // An empty case list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& d = c.at("datetime");
    DateTime value{.year = d[0], .month = d[1], .day = d[2], .hour = d[3], .minute = d[4], .second = d[5],
                   .microsecond = d[6]};
    if (!c.at("utc_offset_us").is_null()) value.utc_offset = std::chrono::microseconds(c.at("utc_offset_us").get<long long>());
    // Dumping the case on failure shows which input gave the wrong text.
    EXPECT_EQ(value.isoformat(), c.at("isoformat").get<std::string>()) << c.dump();
  }
}

}  // namespace
